// The attachment that the monitors of one daemon's interface share in a
// Lua state, without Lua: one client socket for the attachment's whole
// life, attached to the daemon's event stream (ATTACH), so that the daemon
// sends each event once, and one queue of its own that every monitor reads
// at its own pace.
//
// Whatever the socket brings is read into the ring, as soon as any monitor
// of it has read all it had: the events, and as records of their own each
// loss of the daemon (stopped, killed, replaced by a new socket at its
// path, or it dropped the attachment for reading too slowly) and each new
// attachment after one. A monitor tells those as MONITOR-DETACHED and
// MONITOR-ATTACHED. After a loss the same socket is connected to the
// daemon's socket again, so that the monitors' descriptors stay what an
// event loop registered.
//
// Each monitor has a descriptor of its own, an epoll instance: readable
// while the socket has something to read (every monitor's, then), once the
// daemon's process has ended or its socket file changed, and while the
// monitor has records in the ring it has not read (the attachment's
// eventfd, always writable, is then among what it polls for writing). An
// event loop polls it as any socket.
#include "exchange.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

// How long the link may stay silent before it is checked: the daemon's
// end is told by its pidfd where the kernel gives one, so that a check is
// needed only for a daemon that dropped the attachment or stopped
// answering; without a pidfd the check finds a gone daemon too, within
// three seconds. How long a check or an ATTACH may go unanswered, how
// often a request that found the daemon's queue full is tried again, and
// how often a lost daemon is looked for.
constexpr long CHECK_AFTER_MS = 2000;
constexpr long WATCHED_CHECK_AFTER_MS = 6000;
constexpr long REPLY_WITHIN_MS = 1000;
constexpr long RESEND_EVERY_MS = 100;
constexpr long RETRY_EVERY_MS = 1000;

// The next step of an attachment that has none due: one that is not the
// first of its interface's is checked only by that one.
constexpr long NO_STEP_MS = 3600L * 1000;

// The most digits an event's level may have (the daemons write one).
constexpr int MAX_LEVEL_DIGITS = 4;

// A record in the ring: its text's length (two bytes, low first), its
// kind, then its text.
enum Record : unsigned char { EVENT = 1, LOST = 2, ATTACHED = 3, CUT_EVENT = 4 };
constexpr size_t RECORD_HEADER = 3;

static_assert(REPLY_CAPACITY < 65536, "a record's length takes two bytes");
static_assert(RING_BYTES >= 2 * (RECORD_HEADER + REPLY_CAPACITY), "the ring holds the longest record");

void copy_in(Attachment &attachment, size_t offset, const void *bytes, size_t length)
{
    const auto *from = static_cast<const unsigned char *>(bytes);
    size_t first = RING_BYTES - offset < length ? RING_BYTES - offset : length;
    memcpy(attachment.ring + offset, from, first);
    memcpy(attachment.ring, from + first, length - first);
}

void copy_out(const Attachment &attachment, size_t offset, void *bytes, size_t length)
{
    auto *to = static_cast<unsigned char *>(bytes);
    size_t first = RING_BYTES - offset < length ? RING_BYTES - offset : length;
    memcpy(to, attachment.ring + offset, first);
    memcpy(to + first, attachment.ring, length - first);
}

size_t advance(size_t offset, size_t length)
{
    return (offset + length) % RING_BYTES;
}

// The record at `offset`: its kind, and its text's length.
Record record_at(const Attachment &attachment, size_t offset, size_t &length)
{
    unsigned char header[RECORD_HEADER];
    copy_out(attachment, offset, header, sizeof header);
    length = header[0] | static_cast<size_t>(header[1]) << 8;
    return static_cast<Record>(header[2]);
}

void empty_ring(Attachment &attachment)
{
    attachment.first_record = attachment.next_record;
    attachment.first_offset = 0;
    attachment.used = 0;
}

// Adds a record to the ring, the oldest dropped to make room.
void append(Attachment &attachment, Record kind, const char *text, size_t length)
{
    size_t total = RECORD_HEADER + length;
    while (attachment.used + total > RING_BYTES) {
        size_t oldest = 0;
        record_at(attachment, attachment.first_offset, oldest);
        attachment.first_offset = advance(attachment.first_offset, RECORD_HEADER + oldest);
        attachment.used -= RECORD_HEADER + oldest;
        ++attachment.first_record;
    }
    size_t at = advance(attachment.first_offset, attachment.used);
    const unsigned char header[RECORD_HEADER] = {static_cast<unsigned char>(length & 0xff),
                                                 static_cast<unsigned char>(length >> 8), kind};
    copy_in(attachment, at, header, sizeof header);
    if (length > 0)
        copy_in(attachment, advance(at, RECORD_HEADER), text, length);
    attachment.used += total;
    ++attachment.next_record;
}

// Whether the monitor's descriptor polls the eventfd, which is always
// writable: it is readable then whatever the socket holds.
void signal_reader(MonitorReader &reader, bool on)
{
    epoll_event item{};
    item.events = on ? static_cast<unsigned>(EPOLLOUT) : 0U;
    item.data.fd = reader.attachment->readable_fd;
    if (epoll_ctl(reader.fd, EPOLL_CTL_MOD, reader.attachment->readable_fd, &item) == 0)
        reader.signalled = on;
}

// Every monitor with records it has not read is signalled.
void signal_readers(Attachment &attachment)
{
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next) {
        if (!reader->signalled && reader->record < attachment.next_record)
            signal_reader(*reader, true);
    }
}

bool poll_in(const MonitorReader &reader, int fd, unsigned events)
{
    epoll_event item{};
    item.events = events;
    item.data.fd = fd;
    return epoll_ctl(reader.fd, EPOLL_CTL_ADD, fd, &item) == 0;
}

// A descriptor the attachment comes to watch, put in every monitor's.
void poll_in_every(const Attachment &attachment, int fd)
{
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next)
        poll_in(*reader, fd, EPOLLIN);
}

// The next check of an attached link: after a silence, for the first
// attachment of its interface, which checks the daemon for all of them.
void schedule_check(Attachment &attachment)
{
    if (attachment.previous != nullptr)
        attachment.due = deadline_after(NO_STEP_MS);
    else
        attachment.due = deadline_after(attachment.exit_fd >= 0 ? WATCHED_CHECK_AFTER_MS : CHECK_AFTER_MS);
}

// Watches the daemon's process, `pid` as the kernel gave it with its OK:
// its end makes every monitor's descriptor readable. Nothing where the
// kernel has no pidfd or the process is not in sight.
void watch_daemon(Attachment &attachment, pid_t pid)
{
#ifdef SYS_pidfd_open
    if (attachment.exit_fd >= 0 || pid <= 0)
        return;
    // Close-on-exec, as every pidfd is.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return;
    attachment.exit_fd = fd;
    poll_in_every(attachment, fd);
#else
    (void)attachment;
    (void)pid;
#endif
}

// Watches the daemon's socket file (removed, moved, its links or owner
// changed), where the caller may read it: every monitor's descriptor is
// readable then, and the attachment checks the daemon at once. A daemon
// that closes an interface's socket while its process goes on is so
// noticed as soon as the file goes. The inotify instance lives as long as
// the attachment: closing one that held a watch waits for the kernel's
// grace period (milliseconds), which a loss must not spend.
void watch_socket_file(Attachment &attachment)
{
    sockaddr_un daemon_address{};
    socklen_t length = sizeof daemon_address - 1;
    if (attachment.path_watch >= 0
        || getpeername(attachment.client.fd, reinterpret_cast<sockaddr *>(&daemon_address), &length) != 0
        || length <= sizeof(sa_family_t) || daemon_address.sun_path[0] == '\0')
        return;
    if (attachment.path_fd < 0) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return;
        attachment.path_fd = fd;
        poll_in_every(attachment, fd);
    }
    attachment.path_watch = inotify_add_watch(attachment.path_fd, daemon_address.sun_path,
                                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
}

// Reads what the watch has told.
void drain_watch(const Attachment &attachment)
{
    // A watch of a file names nothing: each event is a bare header.
    alignas(inotify_event) char events[16 * sizeof(inotify_event)];
    while (attachment.path_fd >= 0 && read(attachment.path_fd, events, sizeof events) > 0) {
    }
}

// Closing the pidfd takes it out of every monitor's descriptor; the watch
// of the file is removed (and the kernel's word of that read).
void unwatch_daemon(Attachment &attachment)
{
    if (attachment.exit_fd >= 0)
        close(attachment.exit_fd);
    attachment.exit_fd = -1;
    if (attachment.path_watch >= 0)
        inotify_rm_watch(attachment.path_fd, attachment.path_watch);
    attachment.path_watch = -1;
    drain_watch(attachment);
}

// Sends a request without waiting. One that finds the daemon's queue full
// waits for room, tried again every RESEND_EVERY_MS until its answer is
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

// The next step: the answer's deadline, sooner while a request waits for
// room.
void next_step_for_answer(Attachment &attachment)
{
    attachment.due = attachment.answer_by;
    if (attachment.unsent != nullptr) {
        timespec resend = deadline_after(RESEND_EVERY_MS);
        if (nanoseconds_until(resend) < nanoseconds_until(attachment.answer_by))
            attachment.due = resend;
    }
}

// Throws away whatever waits in the socket's queue. Called only once the
// socket is connected to itself or newly to the daemon's socket, so the
// queue holds no more than the kernel had queued by then.
void drain(const Attachment &attachment)
{
    char byte;
    while (recv(attachment.client.fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

// The daemon is gone: the socket is connected to itself, so that no other
// sender can queue anything on it, whatever queued since is dropped, and
// every monitor is told.
void lose(Attachment &attachment)
{
    isolate_client(attachment.client.fd);
    drain(attachment);
    unwatch_daemon(attachment);
    attachment.unsent = nullptr;
    attachment.state = Link::lost;
    attachment.due = deadline_after(RETRY_EVERY_MS);
    append(attachment, LOST, nullptr, 0);
    signal_readers(attachment);
}

// The first attachment of the interface's, which checks the daemon.
Attachment &first_of(Attachment &attachment)
{
    Attachment *first = &attachment;
    while (first->previous != nullptr)
        first = first->previous;
    return *first;
}

// The earlier of the attachment's next step and the first one's: a
// monitor looked at alone takes the check of all when it is due.
const timespec &next_step(Attachment &attachment)
{
    const Attachment &first = first_of(attachment);
    return nanoseconds_until(first.due) < nanoseconds_until(attachment.due) ? first.due : attachment.due;
}

// A check went unanswered, or the daemon's socket refused it: the daemon
// is lost for every attachment of the interface that held it attached.
void lose_daemon(Attachment &attachment)
{
    for (Attachment *each = &first_of(attachment); each != nullptr; each = each->next) {
        if (each == &attachment || each->state == Link::attached || each->state == Link::checking)
            lose(*each);
    }
}

void attach(Attachment &attachment)
{
    // A full queue (a busy daemon) leaves the OK to come late, or not.
    if (!send_word(attachment, MONITOR_ATTACH)) {
        lose(attachment);
        return;
    }
    attachment.state = Link::attaching;
    attachment.answer_by = deadline_after(REPLY_WITHIN_MS);
    next_step_for_answer(attachment);
}

// Takes the step that is due, once the socket's queue has been read: the
// check of a silent link, a request sent again, the end of a wait for an
// answer (an answer that came would have been read by then, however late
// the caller looks), the search for a lost daemon.
void tend(Attachment &attachment)
{
    if (nanoseconds_until(attachment.due) > 0)
        return;
    switch (attachment.state) {
    case Link::attached:
        // Answered OK while attached, FAIL once dropped: it changes
        // nothing either way.
        if (!send_word(attachment, MONITOR_CHECK)) {
            lose_daemon(attachment);
            return;
        }
        attachment.state = Link::checking;
        attachment.answer_by = deadline_after(REPLY_WITHIN_MS);
        next_step_for_answer(attachment);
        break;
    case Link::attaching:
    case Link::checking:
        if (nanoseconds_until(attachment.answer_by) <= 0
            || (attachment.unsent != nullptr && !send_word(attachment, attachment.unsent))) {
            if (attachment.state == Link::checking)
                lose_daemon(attachment);
            else
                lose(attachment);
            return;
        }
        next_step_for_answer(attachment);
        break;
    case Link::lost:
        if (reconnect_client(attachment.client, attachment.ifname, *attachment.daemon)) {
            // Queued before the daemon's socket was connected: not its.
            drain(attachment);
            attach(attachment);
        } else {
            attachment.due = deadline_after(RETRY_EVERY_MS);
        }
        break;
    case Link::closed:
        break;
    }
}

// A reply to one of the attachment's own requests, from the process
// `sender` (0: not known).
// Whether a datagram is the answer to the link's request: OK or FAIL,
// while one is awaited.
bool is_reply(const Attachment &attachment, const char *datagram, size_t length, bool cut)
{
    if (cut || (attachment.state != Link::attaching && attachment.state != Link::checking))
        return false;
    return (length == 3 && memcmp(datagram, "OK\n", 3) == 0) || (length == 5 && memcmp(datagram, "FAIL\n", 5) == 0);
}

void take_reply(Attachment &attachment, const char *reply, pid_t sender)
{
    bool ok = strcmp(reply, "OK\n") == 0;
    bool fail = strcmp(reply, "FAIL\n") == 0;
    if (attachment.state == Link::attaching && ok) {
        watch_daemon(attachment, sender);
        watch_socket_file(attachment);
        attachment.state = Link::attached;
        schedule_check(attachment);
        append(attachment, ATTACHED, nullptr, 0);
        signal_readers(attachment);
    } else if (attachment.state == Link::checking && ok) {
        attachment.state = Link::attached;
        schedule_check(attachment);
    } else if (attachment.state == Link::checking && fail) {
        // Dropped (it read too slowly): events were missed.
        append(attachment, LOST, nullptr, 0);
        signal_readers(attachment);
        attach(attachment);
    }
}

// Receives one datagram without waiting, and the process that sent it as
// the kernel tells (SO_PASSCRED), and whether it was longer than the
// buffer (`cut`); descriptors passed with it are closed.
ssize_t receive(const Attachment &attachment, ReplyBuffer &datagram, pid_t &sender, bool &cut)
{
    iovec part{datagram, REPLY_CAPACITY};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)];
    } control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    sender = 0;
    ssize_t received = recvmsg(attachment.client.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0)
        return received;
    cut = (message.msg_flags & MSG_TRUNC) != 0;
    // Each control message in turn (musl's CMSG_NXTHDR does not build
    // warning-free).
    size_t length = message.msg_controllen;
    for (size_t at = 0; at + sizeof(cmsghdr) <= length;) {
        cmsghdr header{};
        memcpy(&header, control.bytes + at, sizeof header);
        if (header.cmsg_len < CMSG_LEN(0) || header.cmsg_len > length - at)
            break;
        const char *data = control.bytes + at + CMSG_LEN(0);
        size_t data_length = header.cmsg_len - CMSG_LEN(0);
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS && data_length >= sizeof(ucred)) {
            ucred credentials{};
            memcpy(&credentials, data, sizeof credentials);
            sender = credentials.pid;
        } else if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
            for (size_t i = 0; i + sizeof(int) <= data_length; i += sizeof(int)) {
                int fd;
                memcpy(&fd, data + i, sizeof fd);
                close(fd);
            }
        }
        at += CMSG_ALIGN(header.cmsg_len);
    }
    return received;
}

// Reads what the socket holds into the ring, at most DATAGRAMS_PER_CALL
// datagrams; `datagram` is room for one.
void pull(Attachment &attachment, ReplyBuffer &datagram)
{
    unsigned long long before = attachment.next_record;
    int taken = 0;
    while (taken < DATAGRAMS_PER_CALL) {
        if (attachment.state == Link::lost || attachment.state == Link::closed)
            break;
        pid_t sender = 0;
        bool cut = false;
        ssize_t received = receive(attachment, datagram, sender, cut);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ++taken;
        datagram[received] = '\0';
        if (is_reply(attachment, datagram, static_cast<size_t>(received), cut)) {
            take_reply(attachment, datagram, sender);
        } else {
            // Anything else is an event, with its level or without one.
            append(attachment, cut ? CUT_EVENT : EVENT, datagram, static_cast<size_t>(received));
            if (attachment.state == Link::attached)
                schedule_check(attachment);
        }
    }
    // A full call's worth waited: the process fell behind, and the
    // daemon may have dropped the attachment meanwhile. It is checked now
    // (once a second at most: not before the last request's answer was
    // due) rather than after a silence.
    if (attachment.state == Link::attached && taken == DATAGRAMS_PER_CALL
        && nanoseconds_until(attachment.answer_by) < 0)
        attachment.due = deadline_after(0);
    if (attachment.next_record != before)
        signal_readers(attachment);
}

// Looks once at the attachment, for a monitor that has read all the ring
// held: what the socket holds, whether the daemon's process ended, and
// the step that is due.
void look(Attachment &attachment, ReplyBuffer &datagram)
{
    pollfd watched[3] = {
        {attachment.client.fd, POLLIN, 0},
        {attachment.exit_fd,   POLLIN, 0},
        {attachment.path_fd,   POLLIN, 0}
    };
    if (attachment.state != Link::lost && poll(watched, 3, 0) > 0) {
        if (watched[0].revents != 0)
            pull(attachment, datagram);
        // Its last events were read first.
        if (watched[1].revents != 0 && attachment.state != Link::lost)
            lose(attachment);
        if (watched[2].revents != 0 && attachment.state != Link::lost) {
            drain_watch(attachment);
            // The file changed: whether the daemon is still there, at once.
            if (attachment.state == Link::attached)
                attachment.due = deadline_after(0);
        }
    }
    tend(attachment);
}

// look(), and the same for the interface's first attachment where its
// check is due: its monitors may not be looked at at all.
void look_all(Attachment &attachment, ReplyBuffer &datagram)
{
    look(attachment, datagram);
    Attachment &first = first_of(attachment);
    if (&first != &attachment && nanoseconds_until(first.due) <= 0)
        look(first, datagram);
}

// Where the monitor was behind by more than the ring held: it goes on from
// the oldest record kept, told that events were missed.
void catch_up(MonitorReader &reader)
{
    const Attachment &attachment = *reader.attachment;
    bool attached = attachment.state == Link::attached || attachment.state == Link::checking;
    reader.record = attachment.first_record;
    reader.offset = attachment.first_offset;
    reader.owe_detached = reader.told_attached;
    reader.owe_attached = attached;
    reader.told_attached = attached;
}

// The monitor's next record, if it has one to tell: EVENT, LOST or
// ATTACHED as it affects the monitor.
bool take_record(MonitorReader &reader, ReplyBuffer &datagram, Next &next)
{
    const Attachment &attachment = *reader.attachment;
    size_t length = 0;
    Record kind = record_at(attachment, reader.offset, length);
    size_t text = advance(reader.offset, RECORD_HEADER);
    reader.offset = advance(text, length);
    ++reader.record;
    switch (kind) {
    case EVENT:
    case CUT_EVENT:
        copy_out(attachment, text, datagram, length);
        datagram[length] = '\0';
        reader.event_length = length;
        reader.event_cut = kind == CUT_EVENT;
        next = Next::event;
        return true;
    case LOST:
        if (!reader.told_attached)
            return false;
        reader.told_attached = false;
        next = Next::detached;
        return true;
    case ATTACHED:
        if (reader.told_attached)
            return false;
        reader.told_attached = true;
        next = Next::attached;
        return true;
    }
    return false;
}

bool open_attachment(Attachment &attachment, Setup &setup)
{
    attachment.exit_fd = -1;
    attachment.path_fd = -1;
    attachment.path_watch = -1;
    attachment.readable_fd = -1;
    setup = open_client(attachment.ifname, *attachment.daemon, attachment.client, true);
    if (setup != Setup::ready)
        return false;
    attachment.client.owner = getpid();
    attachment.readable_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (attachment.readable_fd < 0) {
        setup = errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;
        release_client(attachment.client, true);
        return false;
    }
    // The kernel tells who sent each datagram: the daemon's process, to
    // watch.
    int on = 1;
    if (setsockopt(attachment.client.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    }
    attachment.unsent = nullptr;
    attachment.readers = nullptr;
    attachment.reader_count = 0;
    empty_ring(attachment);
    attachment.state = Link::attaching;
    return true;
}

}  // namespace

namespace {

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

// Takes it out: where it was the first, the next checks from now on, when
// the first's check was due (at once where its check waited for an
// answer), so that the daemon's silence is counted from its last word.
void unlink_sibling(Attachment &attachment)
{
    Attachment *previous = attachment.previous;
    Attachment *next = attachment.next;
    if (previous != nullptr)
        previous->next = next;
    if (next != nullptr) {
        next->previous = previous;
        if (previous == nullptr && next->state == Link::attached) {
            schedule_check(*next);
            if (attachment.state == Link::checking)
                next->due = deadline_after(0);
            else if (attachment.state == Link::attached
                     && nanoseconds_until(attachment.due) < nanoseconds_until(next->due))
                next->due = attachment.due;
        }
    }
    attachment.previous = nullptr;
    attachment.next = nullptr;
}

}  // namespace

void init_attachment(Attachment &attachment, const char *ifname, const Daemon &daemon)
{
    attachment.state = Link::closed;
    attachment.client.fd = -1;
    attachment.client.path[0] = '\0';
    attachment.client.owner = 0;
    attachment.daemon = &daemon;
    attachment.unsent = nullptr;
    attachment.readable_fd = -1;
    attachment.exit_fd = -1;
    attachment.path_fd = -1;
    attachment.path_watch = -1;
    attachment.readers = nullptr;
    attachment.reader_count = 0;
    attachment.previous = nullptr;
    attachment.next = nullptr;
    attachment.next_record = 0;
    empty_ring(attachment);
    snprintf(attachment.ifname, sizeof attachment.ifname, "%s", ifname);
}

void release_attachment(Attachment &attachment)
{
    if (attachment.state == Link::closed)
        return;
    if (attachment.client.fd >= 0 && own_client(attachment.client) && attachment.state != Link::lost)
        send(attachment.client.fd, MONITOR_DETACH, strlen(MONITOR_DETACH), MSG_DONTWAIT | MSG_NOSIGNAL);
    release_client(attachment.client);
    unlink_sibling(attachment);
    unwatch_daemon(attachment);
    if (attachment.path_fd >= 0)
        close(attachment.path_fd);
    attachment.path_fd = -1;
    if (attachment.readable_fd >= 0)
        close(attachment.readable_fd);
    attachment.readable_fd = -1;
    for (MonitorReader *reader = attachment.readers; reader != nullptr; reader = reader->next)
        reader->attachment = nullptr;
    attachment.readers = nullptr;
    attachment.reader_count = 0;
    attachment.unsent = nullptr;
    empty_ring(attachment);
    attachment.state = Link::closed;
}

Setup join(Attachment &attachment, MonitorReader &reader, Attachment *sibling)
{
    reader.attachment = nullptr;
    reader.previous = nullptr;
    reader.next = nullptr;
    reader.fd = -1;
    reader.signalled = false;
    reader.owe_detached = false;
    reader.owe_attached = false;
    reader.event_length = 0;
    reader.event_cut = false;
    // An attachment inherited from the process that forked this one is
    // that process's: this one makes its own.
    if (attachment.state != Link::closed && !own_client(attachment.client))
        release_attachment(attachment);
    bool opened = false;
    if (attachment.state == Link::closed) {
        Setup setup = Setup::unreachable;
        if (!open_attachment(attachment, setup))
            return setup;
        opened = true;
        if (sibling != &attachment && sibling != nullptr && sibling->state != Link::closed
            && own_client(sibling->client))
            link_sibling(attachment, sibling);
    } else if (attachment.state == Link::lost) {
        if (!reconnect_client(attachment.client, attachment.ifname, *attachment.daemon))
            return Setup::unreachable;
        drain(attachment);
        opened = true;
        attachment.state = Link::attaching;
    }
    reader.fd = epoll_create1(EPOLL_CLOEXEC);
    reader.attachment = &attachment;
    if (reader.fd < 0 || !poll_in(reader, attachment.client.fd, EPOLLIN) || !poll_in(reader, attachment.readable_fd, 0)
        || (attachment.exit_fd >= 0 && !poll_in(reader, attachment.exit_fd, EPOLLIN))
        || (attachment.path_fd >= 0 && !poll_in(reader, attachment.path_fd, EPOLLIN))) {
        Setup setup = errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;
        if (reader.fd >= 0)
            close(reader.fd);
        reader.fd = -1;
        reader.attachment = nullptr;
        if (attachment.reader_count == 0) {
            // Nothing was asked of the daemon yet: nothing to detach.
            if (opened)
                attachment.state = Link::lost;
            release_attachment(attachment);
        } else if (opened) {
            lose(attachment);
        }
        return setup;
    }
    reader.next = attachment.readers;
    if (attachment.readers != nullptr)
        attachment.readers->previous = &reader;
    attachment.readers = &reader;
    ++attachment.reader_count;
    reader.record = attachment.next_record;
    reader.offset = advance(attachment.first_offset, attachment.used);
    // Held as attached from here: a daemon that never says OK is a loss.
    reader.told_attached = true;
    if (opened)
        attach(attachment);
    return Setup::ready;
}

void leave(MonitorReader &reader)
{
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
        release_attachment(*attachment);
}

Next next_of(MonitorReader &reader, ReplyBuffer &datagram)
{
    Attachment *attachment = reader.attachment;
    if (attachment == nullptr)
        return Next::closed;
    if (!own_client(attachment->client)) {
        leave(reader);
        return Next::closed;
    }
    bool looked = false;
    for (;;) {
        if (reader.owe_detached) {
            reader.owe_detached = false;
            return Next::detached;
        }
        if (reader.owe_attached) {
            reader.owe_attached = false;
            return Next::attached;
        }
        if (reader.record < attachment->first_record) {
            catch_up(reader);
            continue;
        }
        if (reader.record < attachment->next_record) {
            Next next = Next::none;
            if (take_record(reader, datagram, next))
                return next;
            continue;
        }
        if (looked)
            break;
        looked = true;
        look_all(*attachment, datagram);
    }
    if (reader.signalled)
        signal_reader(reader, false);
    return Next::none;
}

Next wait_next(MonitorReader &reader, ReplyBuffer &datagram, const timespec &deadline)
{
    for (;;) {
        Next next = next_of(reader, datagram);
        if (next != Next::none || nanoseconds_until(deadline) <= 0 || reader.attachment == nullptr)
            return next;
        // Until the deadline or the attachment's next step, whichever is
        // first.
        const timespec &due = next_step(*reader.attachment);
        const timespec &end = nanoseconds_until(due) < nanoseconds_until(deadline) ? due : deadline;
        if (wait_until(reader.fd, POLLIN, end) == Waited::failed)
            return Next::none;
    }
}

long long timeout_ns(const MonitorReader &reader)
{
    long long left = reader.attachment == nullptr ? 0 : nanoseconds_until(next_step(*reader.attachment));
    return left < 0 ? 0 : left;
}

int event_level(const char *digits, const char *end)
{
    if (end == digits || end - digits > MAX_LEVEL_DIGITS)
        return -1;
    int level = 0;
    for (const char *digit = digits; digit < end; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        level = level * 10 + (*digit - '0');
    }
    return level;
}

}  // namespace supstat
