// A monitor's link to its daemon, without Lua: one client socket for the
// monitor's whole life, attached to the daemon's event stream (ATTACH).
// When the daemon is lost (stopped, killed, replaced by a new socket at
// its path, or it dropped the monitor for reading too slowly) the same
// socket is connected to the daemon's socket again, so that an event loop
// registers its descriptor once; the caller hears of a loss as
// MONITOR-DETACHED and of the new attachment as MONITOR-ATTACHED.
//
// Events wait in the socket's receive queue, which the kernel bounds: the
// link keeps none of its own. A daemon that cannot queue one more drops
// the monitor in the end, which the liveness check notices.
#include "exchange.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace supstat {
namespace {

// How long the link may stay silent before it is checked, how long a
// check or an ATTACH may go unanswered, and how often a lost daemon is
// looked for: a loss is noticed within three seconds.
constexpr long CHECK_AFTER_MS = 2000;
constexpr long REPLY_WITHIN_MS = 1000;
constexpr long RETRY_EVERY_MS = 1000;

// The most digits an event's level may have (the daemons write one).
constexpr int MAX_LEVEL_DIGITS = 4;

// Sends a request without waiting. One that finds the daemon's queue full
// (many monitors attaching at once) waits for room, as a query's does,
// while the monitor asks for "w": true unless the daemon is gone.
bool send_word(MonitorLink &monitor, const char *word)
{
    monitor.unsent = nullptr;
    if (send(monitor.client.fd, word, strlen(word), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        return true;
    if (errno != EAGAIN)
        return false;
    monitor.unsent = word;
    return true;
}

// Throws away whatever waits in the socket's queue. Called only once the
// socket is connected to itself or newly to the daemon's socket, so the
// queue holds no more than the kernel had queued by then.
void drain(const MonitorLink &monitor)
{
    char byte;
    while (recv(monitor.client.fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

// The daemon is gone: the socket is connected to itself, so that no other
// sender can queue anything on it, whatever queued since is dropped, and
// the caller is told once.
void lose(MonitorLink &monitor)
{
    isolate_client(monitor.client.fd);
    drain(monitor);
    if (monitor.told_attached)
        monitor.owe_detached = true;
    monitor.told_attached = false;
    monitor.owe_attached = false;
    monitor.unsent = nullptr;
    monitor.state = Link::lost;
    monitor.due = deadline_after(RETRY_EVERY_MS);
}

void attach(MonitorLink &monitor)
{
    // A full queue (a busy daemon) leaves the OK to come late, or not.
    if (!send_word(monitor, MONITOR_ATTACH)) {
        lose(monitor);
        return;
    }
    monitor.state = Link::attaching;
    monitor.due = deadline_after(REPLY_WITHIN_MS);
}

// Takes the step that is due, once the socket's queue has been read to
// its end: the check of a silent link, the end of a wait for an answer
// (an answer that came would have been read by then, however late the
// caller looks), the search for a lost daemon. Makes no Lua calls.
void tend(MonitorLink &monitor)
{
    if (nanoseconds_until(monitor.due) > 0)
        return;
    switch (monitor.state) {
    case Link::attached:
        // Answered OK while attached, FAIL once dropped: it changes
        // nothing either way.
        if (!send_word(monitor, MONITOR_CHECK)) {
            lose(monitor);
            return;
        }
        monitor.state = Link::checking;
        monitor.due = deadline_after(REPLY_WITHIN_MS);
        break;
    case Link::attaching:
    case Link::checking:
        lose(monitor);
        break;
    case Link::lost:
        if (reconnect_client(monitor.client, monitor.ifname, *monitor.daemon)) {
            // Queued before the daemon's socket was connected: not its.
            drain(monitor);
            attach(monitor);
        } else {
            monitor.due = deadline_after(RETRY_EVERY_MS);
        }
        break;
    case Link::closed:
        break;
    }
}

// A reply to one of the monitor's own requests.
void take_reply(MonitorLink &monitor, const char *reply)
{
    bool ok = strcmp(reply, "OK\n") == 0;
    bool fail = strcmp(reply, "FAIL\n") == 0;
    if (monitor.state == Link::attaching && ok) {
        // Attached again after a loss: the caller is told.
        if (!monitor.told_attached)
            monitor.owe_attached = true;
        monitor.told_attached = true;
        monitor.state = Link::attached;
        monitor.due = deadline_after(CHECK_AFTER_MS);
    } else if (monitor.state == Link::checking && ok) {
        monitor.state = Link::attached;
        monitor.due = deadline_after(CHECK_AFTER_MS);
    } else if (monitor.state == Link::checking && fail) {
        // Dropped (it read too slowly): events were missed.
        monitor.owe_detached = true;
        monitor.told_attached = false;
        attach(monitor);
    }
}

}  // namespace

void release_link(MonitorLink &monitor)
{
    if (monitor.client.fd >= 0 && own_client(monitor.client) && monitor.state != Link::lost
        && monitor.state != Link::closed)
        send(monitor.client.fd, MONITOR_DETACH, strlen(MONITOR_DETACH), MSG_DONTWAIT | MSG_NOSIGNAL);
    release_client(monitor.client);
    monitor.state = Link::closed;
}

Next next_of(MonitorLink &monitor, ReplyBuffer &datagram)
{
    if (monitor.state == Link::closed)
        return Next::closed;
    if (!own_client(monitor.client)) {
        release_link(monitor);
        return Next::closed;
    }
    // A request that waited for room goes as soon as there is some.
    if (monitor.unsent != nullptr && !send_word(monitor, monitor.unsent))
        lose(monitor);
    for (int taken = 0; taken < DATAGRAMS_PER_CALL;) {
        if (monitor.owe_detached) {
            monitor.owe_detached = false;
            return Next::detached;
        }
        if (monitor.owe_attached) {
            monitor.owe_attached = false;
            return Next::attached;
        }
        ssize_t received = -1;
        if (monitor.state != Link::lost)
            received = recv(monitor.client.fd, datagram, REPLY_CAPACITY, MSG_DONTWAIT);
        if (received < 0) {
            if (monitor.state != Link::lost && errno == EINTR)
                continue;
            // Nothing waits: the link's step, if one is due, and what it
            // has to tell.
            Link before = monitor.state;
            tend(monitor);
            if (monitor.owe_detached || monitor.owe_attached || (before == Link::lost && monitor.state != before))
                continue;
            return Next::none;
        }
        ++taken;
        datagram[received] = '\0';
        if (datagram[0] == '<') {
            if (monitor.state == Link::attached)
                monitor.due = deadline_after(CHECK_AFTER_MS);
            return Next::event;
        }
        take_reply(monitor, datagram);
    }
    return Next::none;
}

void init_link(MonitorLink &monitor, const char *ifname, const Daemon &daemon)
{
    monitor.state = Link::closed;
    monitor.client.fd = -1;
    monitor.client.path[0] = '\0';
    monitor.daemon = &daemon;
    monitor.told_attached = false;
    monitor.owe_detached = false;
    monitor.owe_attached = false;
    monitor.unsent = nullptr;
    snprintf(monitor.ifname, sizeof monitor.ifname, "%s", ifname);
}

Setup open_link(MonitorLink &monitor)
{
    Setup setup = open_client(monitor.ifname, *monitor.daemon, monitor.client, true);
    if (setup != Setup::ready)
        return setup;
    monitor.client.owner = getpid();
    // Held as attached from here: a daemon that never says OK is a loss.
    monitor.told_attached = true;
    attach(monitor);
    return setup;
}

Next wait_next(MonitorLink &monitor, ReplyBuffer &datagram, const timespec &deadline)
{
    for (;;) {
        Next next = next_of(monitor, datagram);
        if (next != Next::none || nanoseconds_until(deadline) <= 0)
            return next;
        // Until the deadline or the link's next step, whichever is first.
        const timespec &end = nanoseconds_until(monitor.due) < nanoseconds_until(deadline) ? monitor.due : deadline;
        short events = monitor.unsent != nullptr ? POLLOUT : POLLIN;
        if (wait_until(monitor.client.fd, events, end) == Waited::failed)
            return Next::none;
    }
}

long long link_timeout_ns(const MonitorLink &monitor)
{
    long long left = monitor.state == Link::closed ? 0 : nanoseconds_until(monitor.due);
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
