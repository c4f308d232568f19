// The attachment: its link to the daemon (the protocol's steps done as
// next_link gives them), its socket read into the ring, and the open
// attachments of one interface, the first of which checks the daemon for
// all of them.
//
// Whatever the socket brings is read into the ring, as soon as any monitor
// of it has read all it had: the events, and as records of their own each
// loss of the daemon (stopped, killed, replaced by a new socket at its
// path, or it dropped the attachment for reading too slowly) and each new
// attachment after one. After a loss the same socket is connected to the
// daemon's socket again, so that the monitors' descriptors stay what an
// event loop registered.
#include "exchange/attachment.h"

#include "exchange/attachment_state.h"
#include "exchange/wait.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace supstat {
namespace {

// The next step of an attachment that has none due: one that is not the
// first of its interface's is checked only by that one.
constexpr long NO_STEP_MS = 3600L * 1000;

Attachment &first_of(Attachment &attachment)
{
    Attachment *first = &attachment;
    while (first->previous != nullptr)
        first = first->previous;
    return *first;
}

const Attachment &first_of(const Attachment &attachment)
{
    const Attachment *first = &attachment;
    while (first->previous != nullptr)
        first = first->previous;
    return *first;
}

// The next check of an attached link: after a silence, for the first
// attachment of its interface, which checks the daemon for all of them.
void schedule_check(Attachment &attachment)
{
    const LinkTiming &timing = *attachment.timing;
    if (attachment.previous != nullptr)
        attachment.due = deadline_after(NO_STEP_MS);
    else
        attachment.due =
            deadline_after(attachment.watch.process_fd >= 0 ? timing.watched_check_after_ms : timing.check_after_ms);
}

// The next step while an answer is awaited: its deadline, sooner while a
// request waits for room.
void await_answer(Attachment &attachment)
{
    attachment.due = attachment.answer_by;
    if (attachment.unsent != nullptr)
        attachment.due = earlier(deadline_after(attachment.timing->resend_every_ms), attachment.answer_by);
}

// Sends a request without waiting. One that finds the daemon's queue full
// waits for room, tried again every resend_every_ms until its answer is
// due: true unless the daemon is gone.
bool send_word(Attachment &attachment, const char *word)
{
    attachment.unsent = nullptr;
    if (send(attachment.client.fd, word, strlen(word), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        return true;
    if (errno != EAGAIN)
        return false;
    attachment.unsent = word;
    return true;
}

// Sends `word` and awaits its answer.
void send_request(Attachment &attachment, const char *word)
{
    if (!send_word(attachment, word)) {
        take_event(attachment, LinkEvent::send_failed);
        return;
    }
    attachment.answer_by = deadline_after(attachment.timing->reply_within_ms);
    await_answer(attachment);
}

// Throws away whatever waits in the socket's queue. Called only once the
// socket is connected to itself or newly to the daemon's socket, so the
// queue holds no more than the kernel had queued by then.
void drain_socket(const Attachment &attachment)
{
    char byte;
    while (recv(attachment.client.fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

// The daemon is gone: the socket is connected to itself, so that no other
// sender can queue anything on it, whatever queued since is dropped, and
// every monitor is told.
void lose_daemon(Attachment &attachment)
{
    isolate_client(attachment.client.fd);
    drain_socket(attachment);
    unwatch_daemon(attachment.watch);
    attachment.unsent = nullptr;
    attachment.due = deadline_after(attachment.timing->retry_every_ms);
    append_record(attachment.ring, Record::lost, nullptr, 0);
    wake_readers(attachment);
}

// The daemon said OK to ATTACH, from the process `sender`: it is watched,
// and the monitors told.
void take_attached(Attachment &attachment, pid_t sender)
{
    int process_fd = watch_process(attachment.watch, sender);
    if (process_fd >= 0)
        poll_in_every(attachment, process_fd);
    int file_fd = watch_socket_file(attachment.watch, attachment.client.fd);
    if (file_fd >= 0)
        poll_in_every(attachment, file_fd);
    schedule_check(attachment);
    append_record(attachment.ring, Record::attached, nullptr, 0);
    wake_readers(attachment);
}

// Puts the attachment in its interface's list, after `sibling`.
void link_sibling(Attachment &attachment, Attachment *sibling)
{
    attachment.previous = sibling;
    attachment.next = sibling != nullptr ? sibling->next : nullptr;
    if (attachment.next != nullptr)
        attachment.next->previous = &attachment;
    if (sibling != nullptr)
        sibling->next = &attachment;
}

// Takes it out, its link having been in state `was`: where it was the
// first, the next checks from now on, when the first's check was due (at
// once where its check waited for an answer), so that the daemon's
// silence is counted from its last word.
void unlink_sibling(Attachment &attachment, Link was)
{
    Attachment *previous = attachment.previous;
    Attachment *next = attachment.next;
    if (previous != nullptr)
        previous->next = next;
    if (next != nullptr) {
        next->previous = previous;
        if (previous == nullptr && next->state == Link::attached) {
            schedule_check(*next);
            if (was == Link::checking)
                next->due = deadline_after(0);
            else if (was == Link::attached)
                next->due = earlier(attachment.due, next->due);
        }
    }
    attachment.previous = nullptr;
    attachment.next = nullptr;
}

// Closes what the attachment holds, its link having been in state `was`.
void close_link(Attachment &attachment, Link was, bool detach)
{
    if (detach && attachment.client.fd >= 0 && own_client(attachment.client))
        send(attachment.client.fd, MONITOR_DETACH, strlen(MONITOR_DETACH), MSG_DONTWAIT | MSG_NOSIGNAL);
    release_client(attachment.client);
    unlink_sibling(attachment, was);
    close_watch(attachment.watch);
    if (attachment.unread_fd >= 0)
        close(attachment.unread_fd);
    attachment.unread_fd = -1;
    detach_readers(attachment);
    attachment.unsent = nullptr;
    empty_ring(attachment.ring);
}

// Whether a datagram is the answer to the link's request: OK or FAIL,
// while one is awaited.
bool is_answer(const Attachment &attachment, const char *datagram, size_t length, bool cut)
{
    if (cut || (attachment.state != Link::attaching && attachment.state != Link::checking))
        return false;
    return (length == 3 && memcmp(datagram, "OK\n", 3) == 0) || (length == 5 && memcmp(datagram, "FAIL\n", 5) == 0);
}

// Reads what the socket holds into the ring, at most DATAGRAMS_PER_CALL
// datagrams.
void read_socket(Attachment &attachment, ReplyBuffer &datagram)
{
    unsigned long long before = attachment.ring.next_record;
    int taken = 0;
    while (taken < DATAGRAMS_PER_CALL) {
        if (attachment.state == Link::lost || attachment.state == Link::closed)
            break;
        pid_t sender = 0;
        bool cut = false;
        ssize_t received = receive_datagram(attachment.client.fd, datagram, sender, cut);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ++taken;
        auto length = static_cast<size_t>(received);
        if (is_answer(attachment, datagram, length, cut)) {
            take_event(attachment, datagram[0] == 'O' ? LinkEvent::ok : LinkEvent::fail, sender);
        } else {
            // Anything else is an event, with its level or without one.
            append_record(attachment.ring, cut ? Record::cut_event : Record::event, datagram, length);
            take_event(attachment, LinkEvent::event);
        }
    }
    // A full call's worth waited: the process fell behind, and the
    // daemon may have dropped the attachment meanwhile. It is checked now
    // (once a second at most: not before the last request's answer was
    // due) rather than after a silence.
    if (taken == DATAGRAMS_PER_CALL && nanoseconds_until(attachment.answer_by) < 0)
        take_event(attachment, LinkEvent::fell_behind);
    if (attachment.ring.next_record != before)
        wake_readers(attachment);
}

// Takes the step that is due, once the socket's queue has been read: the
// check of a silent link, a request sent again, the end of a wait for an
// answer (an answer that came would have been read by then, however late
// the caller looks), the search for a lost daemon.
void take_due_step(Attachment &attachment)
{
    if (nanoseconds_until(attachment.due) > 0)
        return;
    switch (attachment.state) {
    case Link::attaching:
    case Link::checking:
        if (nanoseconds_until(attachment.answer_by) <= 0)
            take_event(attachment, LinkEvent::overdue);
        else if (attachment.unsent != nullptr)
            take_event(attachment, LinkEvent::resend_due);
        else
            take_event(attachment, LinkEvent::step_due);
        break;
    case Link::lost:
        if (reconnect_link(attachment))
            take_event(attachment, LinkEvent::start);
        else
            take_event(attachment, LinkEvent::step_due);
        break;
    case Link::closed:
    case Link::connected:
    case Link::attached:
        take_event(attachment, LinkEvent::step_due);
        break;
    }
}

// Looks once at the attachment's socket, its daemon's watch and its due
// step.
void look_at(Attachment &attachment, ReplyBuffer &datagram)
{
    pollfd watched[3] = {
        {attachment.client.fd,        POLLIN, 0},
        {attachment.watch.process_fd, POLLIN, 0},
        {attachment.watch.file_fd,    POLLIN, 0}
    };
    if (attachment.state != Link::lost && poll(watched, 3, 0) > 0) {
        if (watched[0].revents != 0)
            read_socket(attachment, datagram);
        // Its last events were read first.
        if (watched[1].revents != 0 && attachment.state != Link::lost)
            take_event(attachment, LinkEvent::process_ended);
        if (watched[2].revents != 0 && attachment.state != Link::lost) {
            drain_file_watch(attachment.watch);
            take_event(attachment, LinkEvent::file_changed);
        }
    }
    take_due_step(attachment);
}

}  // namespace

void take_event(Attachment &attachment, LinkEvent event, pid_t sender)
{
    Link was = attachment.state;
    LinkStep step = next_link(was, event);
    attachment.state = step.next;
    switch (step.action) {
    case LinkAction::none:
        break;
    case LinkAction::drain:
        drain_socket(attachment);
        break;
    case LinkAction::send_attach:
        send_request(attachment, MONITOR_ATTACH);
        break;
    case LinkAction::send_check:
        send_request(attachment, MONITOR_CHECK);
        break;
    case LinkAction::resend:
        if (attachment.unsent == nullptr || send_word(attachment, attachment.unsent))
            await_answer(attachment);
        else
            take_event(attachment, LinkEvent::send_failed);
        break;
    case LinkAction::await:
        await_answer(attachment);
        break;
    case LinkAction::take_attached:
        take_attached(attachment, sender);
        break;
    case LinkAction::schedule_check:
        schedule_check(attachment);
        break;
    case LinkAction::check_now:
        attachment.due = deadline_after(0);
        break;
    case LinkAction::drop_and_attach:
        append_record(attachment.ring, Record::lost, nullptr, 0);
        wake_readers(attachment);
        send_request(attachment, MONITOR_ATTACH);
        break;
    case LinkAction::lose:
        lose_daemon(attachment);
        break;
    case LinkAction::lose_interface:
        lose_daemon(attachment);
        for (Attachment *each = &first_of(attachment); each != nullptr; each = each->next) {
            if (each != &attachment)
                take_event(*each, LinkEvent::interface_lost);
        }
        break;
    case LinkAction::retry_later:
        attachment.due = deadline_after(attachment.timing->retry_every_ms);
        break;
    case LinkAction::release:
    case LinkAction::release_quietly:
        close_link(attachment, was, step.action == LinkAction::release);
        break;
    }
}

Setup open_link(Attachment &attachment, Attachment *sibling)
{
    init_watch(attachment.watch);
    attachment.unread_fd = -1;
    Setup setup = open_client(attachment.ifname, *attachment.daemon, attachment.client, true);
    if (setup != Setup::ready)
        return setup;
    attachment.client.owner = getpid();
    attachment.unread_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (attachment.unread_fd < 0) {
        setup = errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;
        release_client(attachment.client, true);
        return setup;
    }
    // The kernel tells who sent each datagram: the daemon's process, to
    // watch.
    int on = 1;
    if (setsockopt(attachment.client.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    }
    attachment.unsent = nullptr;
    attachment.readers = nullptr;
    attachment.reader_count = 0;
    empty_ring(attachment.ring);
    take_event(attachment, LinkEvent::opened);
    if (sibling != &attachment && sibling != nullptr && sibling->state != Link::closed && own_client(sibling->client))
        link_sibling(attachment, sibling);
    return Setup::ready;
}

bool reconnect_link(Attachment &attachment)
{
    if (!reconnect_client(attachment.client, attachment.ifname, *attachment.daemon))
        return false;
    // Queued before the daemon's socket was connected: not its.
    take_event(attachment, LinkEvent::found);
    return true;
}

void take_in(Attachment &attachment, ReplyBuffer &datagram)
{
    look_at(attachment, datagram);
    Attachment &first = first_of(attachment);
    if (&first != &attachment && nanoseconds_until(first.due) <= 0)
        look_at(first, datagram);
}

const timespec &next_step(const Attachment &attachment)
{
    return earlier(first_of(attachment).due, attachment.due);
}

void init_attachment(AttachmentStorage &storage, const char *ifname, const Daemon &daemon, const LinkTiming &timing)
{
    Attachment *attachment = &attachment_in(storage);
    attachment->state = Link::closed;
    init_client(attachment->client);
    attachment->daemon = &daemon;
    attachment->timing = &timing;
    attachment->unsent = nullptr;
    attachment->due = timespec{};
    attachment->answer_by = timespec{};
    attachment->unread_fd = -1;
    init_watch(attachment->watch);
    attachment->readers = nullptr;
    attachment->reader_count = 0;
    attachment->previous = nullptr;
    attachment->next = nullptr;
    attachment->ring.next_record = 0;
    empty_ring(attachment->ring);
    snprintf(attachment->ifname, sizeof attachment->ifname, "%s", ifname);
}

bool takes_monitor(const AttachmentStorage &storage)
{
    const Attachment &attachment = attachment_in(storage);
    return attachment.state == Link::closed || attachment.reader_count < MONITORS_PER_ATTACHMENT
           || !own_client(attachment.client);
}

void close_attachment(Attachment &attachment)
{
    if (attachment.state != Link::closed)
        take_event(attachment, LinkEvent::closed);
}

void release_attachment(AttachmentStorage &storage)
{
    close_attachment(attachment_in(storage));
}

Link link_state(const AttachmentStorage &storage)
{
    return attachment_in(storage).state;
}

}  // namespace supstat
