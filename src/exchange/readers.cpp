// The monitors of an attachment. Each has a descriptor of its own, an
// epoll instance: readable while the socket has something to read (every
// monitor's, then), once the daemon's process has ended or its socket
// file changed, and while the monitor has records in the ring it has not
// read (the attachment's eventfd, always writable, is then among what it
// polls for writing). An event loop polls it as any socket. Each reads the
// ring from a cursor of its own, and tells a loss and a new attachment as
// MONITOR-DETACHED and MONITOR-ATTACHED.
#include "exchange/attachment.h"

#include "exchange/attachment_state.h"
#include "exchange/wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace supstat {
namespace {

bool poll_in(const MonitorReader &reader, int fd, unsigned events)
{
    epoll_event item{};
    item.events = events;
    item.data.fd = fd;
    return epoll_ctl(reader.fd, EPOLL_CTL_ADD, fd, &item) == 0;
}

// Whether the monitor's descriptor polls the eventfd, which is always
// writable: it is readable then whatever the socket holds.
void poll_unread(MonitorReader &reader, bool on)
{
    epoll_event item{};
    item.events = on ? static_cast<unsigned>(EPOLLOUT) : 0U;
    item.data.fd = reader.attachment->unread_fd;
    if (epoll_ctl(reader.fd, EPOLL_CTL_MOD, reader.attachment->unread_fd, &item) == 0)
        reader.polls_unread = on;
}

// Where the monitor was behind by more than the ring held: it goes on from
// the oldest record kept, told that events were missed.
void catch_up(MonitorReader &reader)
{
    const Attachment &attachment = *reader.attachment;
    bool link_attached = attachment.state == Link::attached || attachment.state == Link::checking;
    reader.cursor = oldest_cursor(attachment.ring);
    if (reader.heard == Heard::attached)
        reader.heard = link_attached ? Heard::owes_detached_attached : Heard::owes_detached;
    else
        reader.heard = link_attached ? Heard::owes_attached : Heard::detached;
}

// What the monitor owes its caller before any record: MONITOR-DETACHED or
// MONITOR-ATTACHED, or nothing.
Next owed(MonitorReader &reader)
{
    switch (reader.heard) {
    case Heard::owes_detached:
        reader.heard = Heard::detached;
        return Next::detached;
    case Heard::owes_detached_attached:
        reader.heard = Heard::owes_attached;
        return Next::detached;
    case Heard::owes_attached:
        reader.heard = Heard::attached;
        return Next::attached;
    case Heard::attached:
    case Heard::detached:
        break;
    }
    return Next::none;
}

// The monitor's next record, as it affects the monitor: an event; a loss
// where it holds the link attached; a new attachment where it holds it
// detached; none otherwise.
Tell read_next_record(MonitorReader &reader, ReplyBuffer &datagram)
{
    size_t length = 0;
    switch (read_record(reader.attachment->ring, reader.cursor, datagram, length)) {
    case Record::event:
        return Tell{Next::event, length, false};
    case Record::cut_event:
        return Tell{Next::event, length, true};
    case Record::lost:
        if (reader.heard != Heard::attached)
            break;
        reader.heard = Heard::detached;
        return Tell{Next::detached, 0, false};
    case Record::attached:
        if (reader.heard != Heard::detached)
            break;
        reader.heard = Heard::attached;
        return Tell{Next::attached, 0, false};
    }
    return Tell{Next::none, 0, false};
}

}  // namespace

void wake_readers(Attachment &attachment)
{
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next) {
        if (!reader->polls_unread && !at_end(attachment.ring, reader->cursor))
            poll_unread(*reader, true);
    }
}

void poll_in_every(const Attachment &attachment, int fd)
{
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next)
        poll_in(*reader, fd, EPOLLIN);
}

void detach_readers(Attachment &attachment)
{
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next)
        reader->attachment = nullptr;
    attachment.readers = nullptr;
    attachment.reader_count = 0;
}

void init_reader(ReaderStorage &storage)
{
    MonitorReader *reader = &reader_in(storage);
    reader->attachment = nullptr;
    reader->previous = nullptr;
    reader->next = nullptr;
    reader->fd = -1;
    reader->cursor = RingCursor{0, 0};
    reader->polls_unread = false;
    reader->heard = Heard::attached;
}

int reader_fd(const ReaderStorage &storage)
{
    return reader_in(storage).fd;
}

Setup join(AttachmentStorage &attachment_storage, ReaderStorage &reader_storage, AttachmentStorage *sibling_storage)
{
    Attachment &attachment = attachment_in(attachment_storage);
    init_reader(reader_storage);
    MonitorReader &reader = reader_in(reader_storage);
    // An attachment inherited from the process that forked this one is
    // that process's: this one makes its own.
    if (attachment.state != Link::closed && !own_client(attachment.client))
        close_attachment(attachment);
    bool connected = false;
    if (attachment.state == Link::closed) {
        Setup setup = open_link(attachment, sibling_storage != nullptr ? &attachment_in(*sibling_storage) : nullptr);
        if (setup != Setup::ready)
            return setup;
        connected = true;
    } else if (attachment.state == Link::lost) {
        if (!reconnect_link(attachment))
            return Setup::unreachable;
        connected = true;
    }
    reader.fd = epoll_create1(EPOLL_CLOEXEC);
    reader.attachment = &attachment;
    const DaemonWatch &watch = attachment.watch;
    if (reader.fd < 0 || !poll_in(reader, attachment.client.fd, EPOLLIN) || !poll_in(reader, attachment.unread_fd, 0)
        || (watch.process_fd >= 0 && !poll_in(reader, watch.process_fd, EPOLLIN))
        || (watch.file_fd >= 0 && !poll_in(reader, watch.file_fd, EPOLLIN))) {
        Setup setup = errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;
        if (reader.fd >= 0)
            close(reader.fd);
        reader.fd = -1;
        reader.attachment = nullptr;
        if (attachment.reader_count == 0)
            close_attachment(attachment);
        else if (connected)
            take_event(attachment, LinkEvent::join_failed);
        return setup;
    }
    reader.next = attachment.readers;
    if (attachment.readers != nullptr)
        attachment.readers->previous = &reader;
    attachment.readers = &reader;
    ++attachment.reader_count;
    reader.cursor = newest_cursor(attachment.ring);
    // Held as attached from here: a daemon that never says OK is a loss.
    reader.heard = Heard::attached;
    if (connected)
        take_event(attachment, LinkEvent::start);
    return Setup::ready;
}

void leave(ReaderStorage &storage)
{
    MonitorReader &reader = reader_in(storage);
    if (reader.fd >= 0)
        close(reader.fd);
    reader.fd = -1;
    Attachment *attachment = reader.attachment;
    if (attachment == nullptr)
        return;
    if (reader.previous != nullptr)
        reader.previous->next = reader.next;
    else
        attachment->readers = reader.next;
    if (reader.next != nullptr)
        reader.next->previous = reader.previous;
    reader.previous = nullptr;
    reader.next = nullptr;
    reader.attachment = nullptr;
    if (--attachment->reader_count == 0)
        close_attachment(*attachment);
}

Tell next_of(ReaderStorage &storage, ReplyBuffer &datagram)
{
    MonitorReader &reader = reader_in(storage);
    Attachment *attachment = reader.attachment;
    if (attachment == nullptr)
        return Tell{Next::closed, 0, false};
    if (!own_client(attachment->client)) {
        leave(storage);
        return Tell{Next::closed, 0, false};
    }
    bool looked = false;
    for (;;) {
        Next debt = owed(reader);
        if (debt != Next::none)
            return Tell{debt, 0, false};
        if (dropped(attachment->ring, reader.cursor)) {
            catch_up(reader);
            continue;
        }
        if (!at_end(attachment->ring, reader.cursor)) {
            Tell tell = read_next_record(reader, datagram);
            if (tell.next != Next::none)
                return tell;
            continue;
        }
        if (looked)
            break;
        looked = true;
        take_in(*attachment, datagram);
    }
    if (reader.polls_unread)
        poll_unread(reader, false);
    return Tell{Next::none, 0, false};
}

Tell wait_next(ReaderStorage &storage, ReplyBuffer &datagram, const timespec &deadline)
{
    for (;;) {
        Tell tell = next_of(storage, datagram);
        const MonitorReader &reader = reader_in(storage);
        if (tell.next != Next::none || nanoseconds_until(deadline) <= 0 || reader.attachment == nullptr)
            return tell;
        // Until the deadline or the link's next step, whichever is first.
        const timespec &end = earlier(next_step(*reader.attachment), deadline);
        if (wait_until(reader.fd, POLLIN, end) == Waited::failed)
            return Tell{Next::none, 0, false};
    }
}

long long timeout_ns(const ReaderStorage &storage)
{
    const MonitorReader &reader = reader_in(storage);
    long long left = reader.attachment == nullptr ? 0 : nanoseconds_until(next_step(*reader.attachment));
    return left < 0 ? 0 : left;
}

}  // namespace supstat
