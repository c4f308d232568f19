// The Lua binding: the module's opener, its one exported symbol, and the
// questions' functions (module.cpp); the results as Lua sees them
// (results.cpp); the query and the monitor objects (query.cpp,
// monitor.cpp); parse_event() (events.cpp); interfaces(), link() and the
// one action, scan() (interfaces.cpp, kernel_link.cpp, action.cpp); the
// decoded replies as tables (tables.cpp); what the objects share
// (objects.cpp); and what differs between Lua 5.1 and 5.4, in one place.
// The exchange with the daemons is below it, in exchange/, which knows
// nothing of Lua. Every Lua call that can raise runs while no socket or
// file is held that no Lua object owns.
#ifndef SUPSTAT_BINDING_BINDING_H
#define SUPSTAT_BINDING_BINDING_H

#include "exchange/client.h"
#include "exchange/daemons.h"
#include "exchange/decoding.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

extern "C" __attribute__((visibility("default"))) int luaopen_supstat(lua_State *L);

namespace supstat {

// What differs between Lua 5.1 and 5.4. A full userdata of `size` bytes
// with room for `user_values` user values (5.1 to 5.3 have one, the
// environment in 5.1); the raw length of the value at `index` (a
// userdata's bytes, a table's array); a userdata's first user value set
// from, or pushed onto, the stack's top; `functions`
// set into the table on the top; whether objects take a __close.
inline void *new_userdata(lua_State *L, size_t size, int user_values)
{
#if LUA_VERSION_NUM >= 504
    return lua_newuserdatauv(L, size, user_values);
#else
    (void)user_values;
    return lua_newuserdata(L, size);
#endif
}

inline size_t raw_length(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 502
    return lua_rawlen(L, index);
#else
    return lua_objlen(L, index);
#endif
}

inline void set_user_value(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 504
    lua_setiuservalue(L, index, 1);
#elif LUA_VERSION_NUM >= 502
    lua_setuservalue(L, index);
#else
    lua_setfenv(L, index);
#endif
}

inline void push_user_value(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 504
    lua_getiuservalue(L, index, 1);
#elif LUA_VERSION_NUM >= 502
    lua_getuservalue(L, index);
#else
    lua_getfenv(L, index);
#endif
}

inline void set_functions(lua_State *L, const luaL_Reg *functions)
{
#if LUA_VERSION_NUM >= 502
    luaL_setfuncs(L, functions, 0);
#else
    luaL_register(L, nullptr, functions);
#endif
}

constexpr bool HAS_CLOSE = LUA_VERSION_NUM >= 504;

// Raises, where the Lua version can tell, when the module was built for
// another version than the state's.
inline void check_lua_version(lua_State *L)
{
#if LUA_VERSION_NUM >= 502
    luaL_checkversion(L);
#else
    (void)L;
#endif
}

// Raises Lua's argument error for argument `arg` of the module's function
// `function`, named so on every interpreter (LuaJIT names a function
// called through pcall '?').
int argument_error(lua_State *L, int arg, const char *function, const char *message);

// Argument 1 of `function` as an interface name: raises the argument error
// for what no interface can be called, before anything is made.
const char *check_interface_name(lua_State *L, const char *function);

// Runs `attempt` (a setup that leaves nothing open unless it is ready)
// and, where no descriptor was free, once more after a full garbage
// collection, so that objects dropped without close() give back theirs:
// for a caller that holds no socket itself meanwhile.
template <typename Attempt>
Setup collecting(lua_State *L, Attempt attempt)
{
    Setup setup = attempt();
    if (setup == Setup::out_of_descriptors) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        setup = attempt();
    }
    return setup;
}

// How a question's call ends, as Lua sees it (results.cpp): the answer's
// table (on the stack's top already for the first three), alone, or with
// "no answer" where the daemon fell silent (the table is empty then), or
// with "cut" where a list's limit ended it; nil and the daemon's word
// for a refusal; nil and the daemon's connect message where none could be
// reached; nil and "closed" for a query given up before its answer.
enum class Outcome { answer, silent, cut, refused, unreachable, closed };

// Pushes the results of `outcome` for `question` (the word of a refusal:
// `word`, `length` bytes) and gives their number.
int push_outcome(lua_State *L, Outcome outcome, const Question &question, const char *word = nullptr,
                 size_t length = 0);

// Pushes the results of a one-request question whose reply is `reply`
// (empty where it was not `answered` in time) and gives their number.
int push_reply(lua_State *L, const Question &question, const char *reply, bool answered);

// Pushes the table `decoding` makes of `reply`, which it leaves unchanged
// (tables.cpp).
void push_answer(lua_State *L, const Decoding &decoding, const char *reply);

// Pushes the table FIELDS makes of `reply`: a new table, with room for
// the fields `reply` can hold, every name=value line stored in it as a
// field (for the decoding's benchmark and fuzzer).
void push_status_table(lua_State *L, const char *reply);

// A list question's whole list (the stations of a hostapd, the networks in
// range of a wpa_supplicant, the configured networks in their pages),
// waiting as needed: pushes its table (or nil
// and a message) and returns the number of results. The list is kept by a
// query object, which owns the socket.
int ask_list(lua_State *L, const char *ifname, const Question &question);

// Where the value at `index` is a monitor: true, with its descriptor (-1
// once closed) and the nanoseconds until it must be looked at even
// without an event (supstat.wait watches monitors beside queries).
bool monitor_to_watch(lua_State *L, int index, int &fd, long long &due_ns);

// Each adds its functions to the module table on the top of the stack:
// `query`, `wait`, `clock`, and the query object's metatable (query.cpp); every daemon's
// monitor function, and the metatables of the monitor and of the
// attachment it shares (monitor.cpp); `parse_event` (events.cpp);
// `interfaces` (interfaces.cpp); `link`, the kernel's word for an
// interface's link (kernel_link.cpp); `scan` (action.cpp).
void register_query(lua_State *L);
void register_monitor(lua_State *L);
void register_events(lua_State *L);
void register_interfaces(lua_State *L);
void register_link(lua_State *L);
void register_action(lua_State *L);

// An object of the module's that holds a client socket, on its state's
// list of such objects (objects.cpp) from when it is made until it is
// released: what a state's close leaves unreleased (an object made by a
// finalizer while the state closes is never finalized itself) is released
// then. `release` releases it and calls no Lua.
struct Tracked {
    Tracked *previous;  // nullptr: on no list
    Tracked *next;
    void *object;  // what release() is given
    void (*release)(void *object);
};

// Puts `entry`, the entry of `object`, on the list of the state's objects:
// false, with nothing done, once the state's close has released the list
// (the object is then not to be made).
bool track_object(lua_State *L, Tracked &entry, void *object, void (*release)(void *object));

// Takes `entry` off its list; calls no Lua. A second call does nothing.
void untrack_object(Tracked &entry);

// Makes the state's list of objects, where it has none yet.
void register_objects(lua_State *L);

// Pushes a new full userdata of `size` bytes (with `user_values` user
// values) under the registered `metatable` (objects.cpp).
void *new_object(lua_State *L, const char *metatable, size_t size, int user_values);

// Argument 1 when it is an object of `metatable` and `size` bytes; raises
// the argument error `message` otherwise.
void *check_object(lua_State *L, const char *metatable, size_t size, const char *message);

// The value at `index` when it is an object of `metatable` and `size`
// bytes, nullptr otherwise.
void *test_object(lua_State *L, int index, const char *metatable, size_t size);

// For a __gc closure whose upvalue is the metatable: argument 1 when it is
// an object of that metatable and size, nullptr for anything else. Makes
// no call that can raise.
void *collected_object(lua_State *L, size_t size);

// Registers `metatable` with `methods` as its __index, `collect` as its
// __gc (with the metatable as its upvalue) and, from Lua 5.4, `close` as
// its __close.
void register_class(lua_State *L, const char *metatable, const luaL_Reg *methods, int (*collect)(lua_State *),
                    int (*close)(lua_State *));

// Tells cqueues, where it is loaded, that the descriptor `fd` is about to
// be closed (it asks modules to); an error in it is not the caller's.
void cancel_in_cqueues(lua_State *L, int fd);

}  // namespace supstat

#endif
