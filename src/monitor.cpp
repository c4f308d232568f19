// The monitor object: monitor(ifname) and ap_monitor(ifname) attach to a
// daemon's event stream (ATTACH) and m:read() hands over each event as it
// comes, never waiting; m:wait(seconds) waits for one. One client socket
// serves the monitor's whole life: when the daemon is lost (stopped,
// killed, replaced by a new socket at its path, or it dropped the monitor
// for reading too slowly) the same socket is connected to the daemon's
// socket again, so that an event loop registers its descriptor once. The
// caller hears of a loss as MONITOR-DETACHED and of the new attachment as
// MONITOR-ATTACHED, events of the module's own, with no level.
//
// Events wait in the socket's receive queue, which the kernel bounds: the
// module keeps none of its own. A daemon that cannot queue one more drops
// the monitor in the end, which the liveness check notices.
//
// The userdata is made before the socket it owns and its __gc releases it
// without calling Lua, as for a query.
#include "lua_binding.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

constexpr char MONITOR_METATABLE[] = "supstat.monitor";

// How long the link may stay silent before it is checked, how long a
// check or an ATTACH may go unanswered, and how often a lost daemon is
// looked for: a loss is noticed within three seconds.
constexpr long CHECK_AFTER_MS = 2000;
constexpr long REPLY_WITHIN_MS = 1000;
constexpr long RETRY_EVERY_MS = 1000;

enum class Link {
    attaching,  // ATTACH sent, its OK awaited
    attached,   // events flow; silent for a while, it is checked
    checking,   // the check sent, its answer awaited
    lost,       // no daemon: the socket is connected to itself meanwhile
    closed,     // given up: read() gives nil and "closed"
};

struct Monitor {
    Tracked tracked;  // on the state's list of objects
    Link link;
    Client client;
    const Daemon *daemon;
    bool told_attached;  // the caller holds the monitor as attached
    bool owe_detached;   // MONITOR-DETACHED is to be told
    bool owe_attached;   // MONITOR-ATTACHED is to be told, after it
    const char *unsent;  // a request that waits for room in the daemon's queue
    timespec due;        // CLOCK_MONOTONIC: the link's next step
    char ifname[IFNAMSIZ];
};

Monitor *check_monitor(lua_State *L)
{
    return static_cast<Monitor *>(check_object(L, MONITOR_METATABLE, sizeof(Monitor), "not a monitor"));
}

// Sends a request without waiting. One that finds the daemon's queue full
// (many monitors attaching at once) waits for room, as a query's does,
// while the monitor asks for "w": true unless the daemon is gone.
bool send_word(Monitor &monitor, const char *word)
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
void drain(const Monitor &monitor)
{
    char byte;
    while (recv(monitor.client.fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

// The daemon is gone: the socket is connected to itself, so that no other
// sender can queue anything on it, whatever queued since is dropped, and
// the caller is told once.
void lose(Monitor &monitor)
{
    isolate_client(monitor.client.fd);
    drain(monitor);
    if (monitor.told_attached)
        monitor.owe_detached = true;
    monitor.told_attached = false;
    monitor.owe_attached = false;
    monitor.unsent = nullptr;
    monitor.link = Link::lost;
    monitor.due = deadline_after(RETRY_EVERY_MS);
}

void attach(Monitor &monitor)
{
    // A full queue (a busy daemon) leaves the OK to come late, or not.
    if (!send_word(monitor, MONITOR_ATTACH)) {
        lose(monitor);
        return;
    }
    monitor.link = Link::attaching;
    monitor.due = deadline_after(REPLY_WITHIN_MS);
}

// Takes the step that is due, once the socket's queue has been read to
// its end: the check of a silent link, the end of a wait for an answer
// (an answer that came would have been read by then, however late the
// caller looks), the search for a lost daemon. Makes no Lua calls.
void tend(Monitor &monitor)
{
    if (nanoseconds_until(monitor.due) > 0)
        return;
    switch (monitor.link) {
    case Link::attached:
        // Answered OK while attached, FAIL once dropped: it changes
        // nothing either way.
        if (!send_word(monitor, MONITOR_CHECK)) {
            lose(monitor);
            return;
        }
        monitor.link = Link::checking;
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
void take_reply(Monitor &monitor, const char *reply)
{
    bool ok = strcmp(reply, "OK\n") == 0;
    bool fail = strcmp(reply, "FAIL\n") == 0;
    if (monitor.link == Link::attaching && ok) {
        // Attached again after a loss: the caller is told.
        if (!monitor.told_attached)
            monitor.owe_attached = true;
        monitor.told_attached = true;
        monitor.link = Link::attached;
        monitor.due = deadline_after(CHECK_AFTER_MS);
    } else if (monitor.link == Link::checking && ok) {
        monitor.link = Link::attached;
        monitor.due = deadline_after(CHECK_AFTER_MS);
    } else if (monitor.link == Link::checking && fail) {
        // Dropped (it read too slowly): events were missed.
        monitor.owe_detached = true;
        monitor.told_attached = false;
        attach(monitor);
    }
}

// Releases what a monitor holds. In a process that did not make it only
// the descriptor is closed: the file and the attachment are the maker's.
void release_monitor(Monitor &monitor)
{
    untrack_object(monitor.tracked);
    if (monitor.client.fd >= 0 && own_client(monitor.client) && monitor.link != Link::lost
        && monitor.link != Link::closed)
        send(monitor.client.fd, MONITOR_DETACH, strlen(MONITOR_DETACH), MSG_DONTWAIT | MSG_NOSIGNAL);
    release_client(monitor.client);
    monitor.link = Link::closed;
}

void release_tracked_monitor(void *monitor)
{
    release_monitor(*static_cast<Monitor *>(monitor));
}

enum class Next { none, event, detached, attached, closed };

// The next thing to tell the caller, without waiting and taking at most
// DATAGRAMS_PER_CALL datagrams (replies to its own requests, which are
// not told, until an event); an event is left in `datagram`. Makes no Lua
// calls.
Next next_of(Monitor &monitor, ReplyBuffer &datagram)
{
    if (monitor.link == Link::closed)
        return Next::closed;
    if (!own_client(monitor.client)) {
        release_monitor(monitor);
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
        if (monitor.link != Link::lost)
            received = recv(monitor.client.fd, datagram, REPLY_CAPACITY, MSG_DONTWAIT);
        if (received < 0) {
            if (monitor.link != Link::lost && errno == EINTR)
                continue;
            // Nothing waits: the link's step, if one is due, and what it
            // has to tell.
            Link before = monitor.link;
            tend(monitor);
            if (monitor.owe_detached || monitor.owe_attached || (before == Link::lost && monitor.link != before))
                continue;
            return Next::none;
        }
        ++taken;
        datagram[received] = '\0';
        if (datagram[0] == '<') {
            if (monitor.link == Link::attached)
                monitor.due = deadline_after(CHECK_AFTER_MS);
            return Next::event;
        }
        take_reply(monitor, datagram);
    }
    return Next::none;
}

// The level between an event's '<' and '>' (`digits` to `end`): the daemons
// write 0 to 5. Anything but one to MAX_LEVEL_DIGITS digits gives -1.
constexpr int MAX_LEVEL_DIGITS = 4;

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

// Pushes what next_of found: the number of results.
int push_next(lua_State *L, const ReplyBuffer &datagram, Next next)
{
    switch (next) {
    case Next::event: {
        const char *text = datagram;
        const char *end = strchr(text, '>');
        if (end == nullptr) {
            lua_pushstring(L, text);
            lua_pushnil(L);
            return 2;
        }
        lua_pushstring(L, end + 1);
        int level = event_level(text + 1, end);
        if (level < 0)
            lua_pushnil(L);
        else
            lua_pushinteger(L, level);
        return 2;
    }
    case Next::detached:
        lua_pushliteral(L, "MONITOR-DETACHED");
        lua_pushnil(L);
        return 2;
    case Next::attached:
        lua_pushliteral(L, "MONITOR-ATTACHED");
        lua_pushnil(L);
        return 2;
    case Next::closed:
        lua_pushnil(L);
        lua_pushliteral(L, "closed");
        return 2;
    case Next::none:
        break;
    }
    lua_pushnil(L);
    return 1;
}

// monitor(ifname), ap_monitor(ifname) -> a monitor, or nil and the message.
int start_monitor(lua_State *L)
{
    const auto &daemon = *static_cast<const Daemon *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *ifname = check_interface_name(L);
    auto *monitor = static_cast<Monitor *>(new_object(L, MONITOR_METATABLE, sizeof(Monitor), 0));
    monitor->link = Link::closed;
    monitor->client.fd = -1;
    monitor->client.path[0] = '\0';
    monitor->daemon = &daemon;
    monitor->told_attached = false;
    monitor->owe_detached = false;
    monitor->owe_attached = false;
    monitor->unsent = nullptr;
    snprintf(monitor->ifname, sizeof monitor->ifname, "%s", ifname);

    Setup setup = Setup::unreachable;
    if (track_object(L, monitor->tracked, monitor, release_tracked_monitor)) {
        setup = open_client(ifname, daemon, monitor->client, true);
        if (setup == Setup::out_of_descriptors) {
            collect_descriptors(L);
            setup = open_client(ifname, daemon, monitor->client, true);
        }
    }
    if (setup != Setup::ready) {
        release_monitor(*monitor);
        lua_pushnil(L);
        lua_pushstring(L, daemon.connect_failure);
        return 2;
    }
    monitor->client.owner = getpid();
    // Held as attached from here: a daemon that never says OK is a loss.
    monitor->told_attached = true;
    attach(*monitor);
    return 1;
}

// m:read() -> the next event's text and level (a number; nil for the
// module's own MONITOR-DETACHED and MONITOR-ATTACHED), or nil when none is
// waiting; nil and "closed" once given up. Never waits.
int monitor_read(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    ReplyBuffer datagram;
    Next next = next_of(*monitor, datagram);
    return push_next(L, datagram, next);
}

// m:wait(seconds) -> as read(), waiting up to `seconds` for an event; nil
// when none came. Signals neither end the wait nor stretch it.
int monitor_wait(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    lua_Number seconds = luaL_checknumber(L, 2);
    // Up to some thirty years: math.huge waits as long as anyone will.
    if (seconds > 1e9)
        seconds = 1e9;
    timespec deadline = deadline_after(0);
    if (seconds > 0) {
        auto whole = static_cast<time_t>(seconds);
        deadline.tv_sec += whole;
        deadline.tv_nsec += static_cast<long>((seconds - static_cast<lua_Number>(whole)) * 1e9);
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    ReplyBuffer datagram;
    for (;;) {
        Next next = next_of(*monitor, datagram);
        if (next != Next::none || nanoseconds_until(deadline) <= 0)
            return push_next(L, datagram, next);
        // Until the deadline or the monitor's next step, whichever is first.
        const timespec &end = nanoseconds_until(monitor->due) < nanoseconds_until(deadline) ? monitor->due : deadline;
        short events = monitor->unsent != nullptr ? POLLOUT : POLLIN;
        if (wait_until(monitor->client.fd, events, end) == Waited::failed)
            return push_next(L, datagram, Next::none);
    }
}

// m:fd(), m:pollfd() -> the socket's descriptor, the same for the
// monitor's whole life; nil once closed.
int monitor_fd(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->client.fd >= 0)
        lua_pushinteger(L, monitor->client.fd);
    else
        lua_pushnil(L);
    return 1;
}

// m:events() -> "r", or "w" while a request waits for room.
int monitor_events(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->unsent != nullptr)
        lua_pushliteral(L, "w");
    else
        lua_pushliteral(L, "r");
    return 1;
}

// m:timeout() -> seconds until the monitor must be looked at even without
// an event (its next liveness step); never 0 before that.
int monitor_timeout(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    long long left = monitor->link == Link::closed ? 0 : nanoseconds_until(monitor->due);
    lua_pushnumber(L, left <= 0 ? 0.0 : static_cast<lua_Number>(left) / 1e9);
    return 1;
}

// m:close(), also __close: sends DETACH without waiting, releases the
// socket and its file. A second call does nothing.
int monitor_close(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->client.fd >= 0 && own_client(monitor->client))
        cancel_in_cqueues(L, monitor->client.fd);
    release_monitor(*monitor);
    return 0;
}

// __gc, with the monitor metatable as its upvalue: no Lua calls at all.
int collect_monitor(lua_State *L)
{
    if (void *monitor = collected_object(L, sizeof(Monitor)))
        release_monitor(*static_cast<Monitor *>(monitor));
    return 0;
}

const luaL_Reg methods[] = {
    {"read",    monitor_read   },
    {"wait",    monitor_wait   },
    {"fd",      monitor_fd     },
    {"pollfd",  monitor_fd     },
    {"events",  monitor_events },
    {"timeout", monitor_timeout},
    {"close",   monitor_close  },
    {nullptr,   nullptr        },
};

}  // namespace

void register_monitor(lua_State *L)
{
    register_class(L, MONITOR_METATABLE, methods, collect_monitor, monitor_close);

    lua_pushlightuserdata(L, const_cast<Daemon *>(&WPA_SUPPLICANT));
    lua_pushcclosure(L, start_monitor, 1);
    lua_setfield(L, -2, "monitor");
    lua_pushlightuserdata(L, const_cast<Daemon *>(&HOSTAPD));
    lua_pushcclosure(L, start_monitor, 1);
    lua_setfield(L, -2, "ap_monitor");
}

}  // namespace supstat
