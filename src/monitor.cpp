// The monitor object: monitor(ifname) and ap_monitor(ifname) attach to a
// daemon's event stream and m:read() hands over each event as it comes,
// never waiting; m:wait(seconds) waits for one. The link to the daemon,
// which keeps one descriptor for the monitor's whole life and tells of a
// loss and a new attachment as MONITOR-DETACHED and MONITOR-ATTACHED
// (events of the module's own, with no level), is monitor_link.cpp's.
//
// The userdata is made before the socket it owns and its __gc releases it
// without calling Lua, as for a query.
#include "lua_binding.h"

#include <string.h>

namespace supstat {
namespace {

constexpr char MONITOR_METATABLE[] = "supstat.monitor";

struct Monitor {
    Tracked tracked;  // on the state's list of objects
    MonitorLink link;
};

Monitor *check_monitor(lua_State *L)
{
    return static_cast<Monitor *>(check_object(L, MONITOR_METATABLE, sizeof(Monitor), "not a monitor"));
}

void release_monitor(Monitor &monitor)
{
    untrack_object(monitor.tracked);
    release_link(monitor.link);
}

void release_tracked_monitor(void *monitor)
{
    release_monitor(*static_cast<Monitor *>(monitor));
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
    init_link(monitor->link, ifname, daemon);
    Setup setup = Setup::unreachable;
    if (track_object(L, monitor->tracked, monitor, release_tracked_monitor)) {
        setup = open_link(monitor->link);
        if (setup == Setup::out_of_descriptors) {
            collect_descriptors(L);
            setup = open_link(monitor->link);
        }
    }
    if (setup != Setup::ready) {
        release_monitor(*monitor);
        lua_pushnil(L);
        lua_pushstring(L, daemon.connect_failure);
        return 2;
    }
    return 1;
}

// m:read() -> the next event's text and level (a number; nil for the
// module's own MONITOR-DETACHED and MONITOR-ATTACHED), or nil when none is
// waiting; nil and "closed" once given up. Never waits.
int monitor_read(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    ReplyBuffer datagram;
    Next next = next_of(monitor->link, datagram);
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
    Next next = wait_next(monitor->link, datagram, deadline);
    return push_next(L, datagram, next);
}

// m:fd(), m:pollfd() -> the socket's descriptor, the same for the
// monitor's whole life; nil once closed.
int monitor_fd(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->link.client.fd >= 0)
        lua_pushinteger(L, monitor->link.client.fd);
    else
        lua_pushnil(L);
    return 1;
}

// m:events() -> "r", or "w" while a request waits for room.
int monitor_events(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->link.unsent != nullptr)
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
    lua_pushnumber(L, static_cast<lua_Number>(link_timeout_ns(monitor->link)) / 1e9);
    return 1;
}

// m:close(), also __close: sends DETACH without waiting, releases the
// socket and its file. A second call does nothing.
int monitor_close(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (monitor->link.client.fd >= 0 && own_client(monitor->link.client))
        cancel_in_cqueues(L, monitor->link.client.fd);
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
