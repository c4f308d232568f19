// The monitor object: each daemon's monitor function (monitor(ifname),
// ap_monitor(ifname)) attaches to its event stream and m:read() hands
// over each event as it comes, never waiting; m:wait(seconds) waits for
// one. The monitors of one daemon's interface in a state share its
// attachment (exchange/attachment.h, an object of its own here, which
// every monitor of it holds): one client socket, one ATTACH, and a ring
// of events that each monitor reads at its own pace through a descriptor
// of its own, the same for its whole life. A loss and a new attachment
// are told as MONITOR-DETACHED and MONITOR-ATTACHED (events of the
// module's own, with no level).
//
// The userdata is made before the descriptor it owns, the attachment
// before its socket, and their __gc release them without calling Lua, as
// for a query.
#include "binding/binding.h"

#include "exchange/attachment.h"
#include "exchange/event.h"
#include "exchange/list.h"
#include "exchange/wait.h"

namespace supstat {
namespace {

constexpr char MONITOR_METATABLE[] = "supstat.monitor";
constexpr char ATTACHMENT_METATABLE[] = "supstat.attachment";

// The registry's table of the state's attachments, by "DAEMON/IFNAME",
// whose values are weak: an attachment lives while a monitor holds it.
const char ATTACHMENTS_KEY = 0;

struct Monitor {
    Tracked tracked;  // on the state's list of objects
    ReaderStorage reader;
};

struct AttachmentObject {
    Tracked tracked;
    AttachmentStorage attachment;
};

Monitor *check_monitor(lua_State *L)
{
    return static_cast<Monitor *>(check_object(L, MONITOR_METATABLE, sizeof(Monitor), "not a monitor"));
}

void release_monitor(Monitor &monitor)
{
    untrack_object(monitor.tracked);
    leave(monitor.reader);
}

void release_attachment_object(AttachmentObject &object)
{
    untrack_object(object.tracked);
    release_attachment(object.attachment);
}

void release_tracked_attachment(void *object)
{
    release_attachment_object(*static_cast<AttachmentObject *>(object));
}

// Pushes an attachment of the state's to `daemon` for `ifname` that takes
// one more monitor (takes_monitor), made (closed) where there is none: the
// first of "DAEMON/IFNAME/1", "DAEMON/IFNAME/2" ... that does, above the
// table of attachments and its key (the caller sets the top back), and in
// `sibling` the last one passed over (nullptr: none). nullptr once the
// state's close has begun.
AttachmentObject *push_attachment(lua_State *L, const Daemon &daemon, const char *ifname, AttachmentStorage *&sibling)
{
    sibling = nullptr;
    lua_pushlightuserdata(L, const_cast<char *>(&ATTACHMENTS_KEY));
    lua_rawget(L, LUA_REGISTRYINDEX);
    int attachments = lua_gettop(L);
    for (int number = 1;; ++number) {
        lua_pushfstring(L, "%s/%s/%d", daemon.name, ifname, number);
        lua_pushvalue(L, -1);
        lua_rawget(L, attachments);
        if (lua_type(L, -1) == LUA_TUSERDATA) {
            auto *object = static_cast<AttachmentObject *>(lua_touserdata(L, -1));
            if (takes_monitor(object->attachment))
                return object;
            sibling = &object->attachment;
            lua_pop(L, 2);
            continue;
        }
        lua_pop(L, 1);
        auto *object =
            static_cast<AttachmentObject *>(new_object(L, ATTACHMENT_METATABLE, sizeof(AttachmentObject), 0));
        init_attachment(object->attachment, ifname, daemon);
        bool tracked = track_object(L, object->tracked, object, release_tracked_attachment);
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_rawset(L, attachments);
        return tracked ? object : nullptr;
    }
}

void release_tracked_monitor(void *monitor)
{
    release_monitor(*static_cast<Monitor *>(monitor));
}

// Pushes what the monitor has to tell: the number of results. An event is
// its text after the "<N>" of its level (the whole datagram, its level
// nil, where it has none), then a third result, "cut", where the daemon
// sent more than is read.
int push_tell(lua_State *L, const Tell &tell, const ReplyBuffer &datagram)
{
    switch (tell.next) {
    case Next::event: {
        EventText event = split_level(datagram, tell.length);
        lua_pushlstring(L, event.text, event.length);
        if (event.level < 0)
            lua_pushnil(L);
        else
            lua_pushinteger(L, event.level);
        if (!tell.cut)
            return 2;
        lua_pushstring(L, CUT);
        return 3;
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

// The monitor at `object_index` holds the attachment on the top (in a
// table: Lua 5.1 wants one); the top is set back to the monitor.
void hold_attachment(lua_State *L, int object_index)
{
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, 1);
    set_user_value(L, object_index);
    lua_settop(L, object_index);
}

// monitor(ifname), ap_monitor(ifname) -> a monitor, or nil and the message.
int start_monitor(lua_State *L)
{
    const auto &daemon = *static_cast<const Daemon *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *ifname = check_interface_name(L, daemon.monitor_function);
    auto *monitor = static_cast<Monitor *>(new_object(L, MONITOR_METATABLE, sizeof(Monitor), 1));
    int object_index = lua_gettop(L);
    init_reader(monitor->reader);
    monitor->tracked.previous = nullptr;
    Setup setup = Setup::unreachable;
    if (track_object(L, monitor->tracked, monitor, release_tracked_monitor)) {
        // A collection may close the sibling: after one, both are looked
        // for again.
        setup = collecting(L, [&] {
            AttachmentStorage *sibling = nullptr;
            AttachmentObject *attachment = push_attachment(L, daemon, ifname, sibling);
            hold_attachment(L, object_index);
            return attachment == nullptr ? Setup::unreachable : join(attachment->attachment, monitor->reader, sibling);
        });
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
// module's own MONITOR-DETACHED and MONITOR-ATTACHED, and for an event
// without one), and "cut" for an event longer than is read; nil when none
// is waiting; nil and "closed" once given up. Never waits.
int monitor_read(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    ReplyBuffer datagram;
    Tell tell = next_of(monitor->reader, datagram);
    return push_tell(L, tell, datagram);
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
    timespec deadline = deadline_in(seconds > 0 ? seconds : 0);
    ReplyBuffer datagram;
    Tell tell = wait_next(monitor->reader, datagram, deadline);
    return push_tell(L, tell, datagram);
}

// m:fd(), m:pollfd() -> the monitor's descriptor, the same for its whole
// life; nil once closed.
int monitor_fd(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    int fd = reader_fd(monitor->reader);
    if (fd >= 0)
        lua_pushinteger(L, fd);
    else
        lua_pushnil(L);
    return 1;
}

// m:events() -> "r": the descriptor is read from.
int monitor_events(lua_State *L)
{
    check_monitor(L);
    lua_pushliteral(L, "r");
    return 1;
}

// m:timeout() -> seconds until the monitor must be looked at even without
// an event (its next liveness step); never 0 before that.
int monitor_timeout(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    lua_pushnumber(L, static_cast<lua_Number>(timeout_ns(monitor->reader)) / 1e9);
    return 1;
}

// m:close(), also __close: closes the monitor's descriptor; with the last
// monitor of its attachment, sends DETACH without waiting and releases the
// socket and its file. A second call does nothing.
int monitor_close(lua_State *L)
{
    Monitor *monitor = check_monitor(L);
    if (reader_fd(monitor->reader) >= 0)
        cancel_in_cqueues(L, reader_fd(monitor->reader));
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

// __gc of an attachment, with its metatable as its upvalue.
int collect_attachment(lua_State *L)
{
    if (void *object = collected_object(L, sizeof(AttachmentObject)))
        release_attachment_object(*static_cast<AttachmentObject *>(object));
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

bool monitor_to_watch(lua_State *L, int index, int &fd, long long &due_ns)
{
    auto *monitor = static_cast<Monitor *>(test_object(L, index, MONITOR_METATABLE, sizeof(Monitor)));
    if (monitor == nullptr)
        return false;
    fd = reader_fd(monitor->reader);
    due_ns = fd >= 0 ? timeout_ns(monitor->reader) : 0;
    return true;
}

void register_monitor(lua_State *L)
{
    register_class(L, MONITOR_METATABLE, methods, collect_monitor, monitor_close);
    const luaL_Reg no_methods[] = {
        {nullptr, nullptr}
    };
    register_class(L, ATTACHMENT_METATABLE, no_methods, collect_attachment, collect_attachment);
    lua_pushlightuserdata(L, const_cast<char *>(&ATTACHMENTS_KEY));
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool registered = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!registered) {
        lua_pushlightuserdata(L, const_cast<char *>(&ATTACHMENTS_KEY));
        lua_newtable(L);
        lua_createtable(L, 0, 1);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    for (const Daemon &daemon : DAEMONS) {
        if (daemon.monitor_function == nullptr)
            continue;
        lua_pushlightuserdata(L, const_cast<Daemon *>(&daemon));
        lua_pushcclosure(L, start_monitor, 1);
        lua_setfield(L, -2, daemon.monitor_function);
    }
}

}  // namespace supstat
