// The query object: query(ifname) starts the exchange and returns at once;
// the caller's event loop waits on its descriptor and q:result() takes the
// answer without ever blocking. It speaks cqueues' pollable protocol
// (pollfd, events, timeout).
//
// The userdata is made before the socket it owns, so that a Lua error at
// any later point leaves the socket to the collector, and its __gc
// releases it without calling Lua: at state close the finalizers run
// newest first and may find other modules gone already.
#include "supstat.h"

#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace supstat {
namespace {

constexpr char QUERY_METATABLE[] = "supstat.query";

enum class State {
    pending,   // the socket is open: the request waits for room or its reply
    answered,  // the socket is gone; the reply (maybe empty) waits to be decoded
    finished,  // the status table is the userdata's user value
    closed,    // given up: nothing left, result() gives nil
};

struct Query {
    State state;
    pid_t owner;  // the process that made it: only it reads and removes the file
    Exchange exchange;
    ReplyBuffer reply;
};

Query *check_query(lua_State *L)
{
    return static_cast<Query *>(luaL_checkudata(L, 1, QUERY_METATABLE));
}

void set_user_value(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 504
    lua_setiuservalue(L, index, 1);
#elif LUA_VERSION_NUM >= 502
    lua_setuservalue(L, index);
#else
    lua_setfenv(L, index);
#endif
}

void push_user_value(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 504
    lua_getiuservalue(L, index, 1);
#elif LUA_VERSION_NUM >= 502
    lua_getuservalue(L, index);
#else
    lua_getfenv(L, index);
#endif
}

// cqueues keeps a polled descriptor registered until the polling coroutine
// runs again, and asks modules to cancel a descriptor before closing it:
// otherwise its loop fails on the closed (or reused) number. Done only
// where cqueues is loaded; an error in it is not the caller's.
void cancel_in_cqueues(lua_State *L, int fd)
{
    lua_pushliteral(L, "_LOADED");
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "cqueues");
        lua_rawget(L, -2);
        if (lua_istable(L, -1)) {
            lua_pushliteral(L, "cancel");
            lua_rawget(L, -2);
            if (lua_isfunction(L, -1)) {
                lua_pushinteger(L, fd);
                if (lua_pcall(L, 1, 0, 0) != 0)
                    lua_pop(L, 1);
            } else {
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// Releases what a query still holds. In a process that did not make it (a
// forked child) only the descriptor is closed: the file is the maker's.
void release_query(Query &query)
{
    if (query.exchange.fd >= 0)
        release_exchange(query.exchange, query.owner == getpid());
    if (query.state == State::pending)
        query.state = State::closed;
}

// supstat.query(ifname) -> query object, or nil and the message.
int start_query(lua_State *L)
{
    const char *ifname = check_interface_name(L);

#if LUA_VERSION_NUM >= 504
    auto *query = static_cast<Query *>(lua_newuserdatauv(L, sizeof(Query), 1));
#else
    auto *query = static_cast<Query *>(lua_newuserdata(L, sizeof(Query)));
#endif
    query->state = State::closed;
    query->exchange.fd = -1;
    query->exchange.client_path[0] = '\0';
    luaL_getmetatable(L, QUERY_METATABLE);
    lua_setmetatable(L, -2);

    if (!start_exchange(ifname, query->exchange)) {
        lua_pushnil(L);
        lua_pushstring(L, CONNECT_FAILURE);
        return 2;
    }
    query->owner = getpid();
    query->state = State::pending;
    return 1;
}

// q:result() -> nil while the reply may still come; the status table once
// it came, the empty table once the time is up without it. The same table
// on every later call; nil after close().
int query_result(lua_State *L)
{
    Query *query = check_query(L);
    if (query->state == State::pending) {
        if (query->owner != getpid()) {
            // Reading here would take the maker's reply.
            release_query(*query);
        } else {
            Progress progress = step_exchange(query->exchange, query->reply);
            if (progress == Progress::waiting) {
                lua_pushnil(L);
                return 1;
            }
            if (progress == Progress::unanswered)
                query->reply[0] = '\0';
            // The reply is in hand before anything that may raise.
            query->state = State::answered;
            cancel_in_cqueues(L, query->exchange.fd);
        }
    }
    if (query->state == State::answered) {
        release_exchange(query->exchange, true);
        // The socket is gone: a memory error from here on leaves the reply
        // for the next call.
        push_status_table(L, query->reply);
        lua_pushvalue(L, -1);
        set_user_value(L, 1);
        query->state = State::finished;
        return 1;
    }
    if (query->state == State::finished) {
        push_user_value(L, 1);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

// q:fd(), q:pollfd() -> the socket's descriptor while the query is pending.
int query_fd(lua_State *L)
{
    Query *query = check_query(L);
    if (query->state != State::pending)
        return 0;
    lua_pushinteger(L, query->exchange.fd);
    return 1;
}

// q:events() -> "w" while the request waits for room in the daemon's
// queue, "r" while the reply is awaited.
int query_events(lua_State *L)
{
    Query *query = check_query(L);
    if (query->state == State::pending && !query->exchange.sent)
        lua_pushliteral(L, "w");
    else
        lua_pushliteral(L, "r");
    return 1;
}

// q:timeout() -> seconds until the time is up; 0 once it is, or once the
// query has finished (nil would mean "never" to a poller).
int query_timeout(lua_State *L)
{
    Query *query = check_query(L);
    int left = query->state == State::pending ? remaining_ms(query->exchange) : 0;
    lua_pushnumber(L, left / 1000.0);
    return 1;
}

// q:close(), also __close: gives the query up. A second call does nothing.
int query_close(lua_State *L)
{
    Query *query = check_query(L);
    if (query->exchange.fd >= 0 && query->owner == getpid())
        cancel_in_cqueues(L, query->exchange.fd);
    release_query(*query);
    query->state = State::closed;
    return 0;
}

// __gc: no Lua calls at all.
int collect_query(lua_State *L)
{
    auto *query = static_cast<Query *>(lua_touserdata(L, 1));
    if (query != nullptr)
        release_query(*query);
    return 0;
}

const luaL_Reg methods[] = {
    {"result", query_result},
    {"fd", query_fd},
    {"pollfd", query_fd},
    {"events", query_events},
    {"timeout", query_timeout},
    {"close", query_close},
    {nullptr, nullptr},
};

void set_functions(lua_State *L, const luaL_Reg *list)
{
#if LUA_VERSION_NUM >= 502
    luaL_setfuncs(L, list, 0);
#else
    luaL_register(L, nullptr, list);
#endif
}

}  // namespace

void register_query(lua_State *L)
{
    // __gc is in the metatable before any query is made, as Lua 5.2 and
    // later need it to be when setmetatable runs.
    luaL_newmetatable(L, QUERY_METATABLE);
    lua_pushcfunction(L, collect_query);
    lua_setfield(L, -2, "__gc");
#if LUA_VERSION_NUM >= 504
    lua_pushcfunction(L, query_close);
    lua_setfield(L, -2, "__close");
#endif
    lua_createtable(L, 0, 6);
    set_functions(L, methods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);

    lua_pushcfunction(L, start_query);
    lua_setfield(L, -2, "query");
}

}  // namespace supstat
