/* A Lua module for the timing checks' storms of signals: a handler of C,
 * which counts each signal and nothing else, so that the signals cut the
 * module's waits short (no SA_RESTART) without any Lua code running
 * between a call's return and its caller (a Lua handler runs from a hook,
 * which LuaJIT may run as the call returns).
 *
 *   local counted = require "counted_signal"
 *   counted.catch(signal)  -- from now on, counted
 *   counted.count()        -- the signals caught since
 *   counted.release(signal) -- the default action again */
#include <signal.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

static volatile sig_atomic_t caught;

static void on_signal(int number)
{
    (void)number;
    caught = caught + 1;
}

static int catch_signal(lua_State *L)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    caught = 0;
    if (sigaction((int)luaL_checkinteger(L, 1), &action, NULL) != 0)
        return luaL_error(L, "sigaction failed");
    return 0;
}

static int release_signal(lua_State *L)
{
    signal((int)luaL_checkinteger(L, 1), SIG_DFL);
    return 0;
}

static int count(lua_State *L)
{
    lua_pushinteger(L, (lua_Integer)caught);
    return 1;
}

int luaopen_counted_signal(lua_State *L)
{
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, catch_signal);
    lua_setfield(L, -2, "catch");
    lua_pushcfunction(L, release_signal);
    lua_setfield(L, -2, "release");
    lua_pushcfunction(L, count);
    lua_setfield(L, -2, "count");
    return 1;
}
