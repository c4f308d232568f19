// What the module's two objects, the query and the monitor, share: a full
// userdata of a known size under a metatable of the module's, whose
// methods check their argument, whose __gc (a closure holding that
// metatable) releases only such an object and calls nothing that can
// raise, and whose close tells cqueues before a descriptor goes.
#include "supstat.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace supstat {
namespace {

size_t userdata_size(lua_State *L, int index)
{
#if LUA_VERSION_NUM >= 502
    return lua_rawlen(L, index);
#else
    return lua_objlen(L, index);
#endif
}

}  // namespace

void *new_object(lua_State *L, const char *metatable, size_t size, int user_values)
{
#if LUA_VERSION_NUM >= 504
    void *object = lua_newuserdatauv(L, size, user_values);
#else
    (void)user_values;
    void *object = lua_newuserdata(L, size);
#endif
    luaL_getmetatable(L, metatable);
    lua_setmetatable(L, -2);
    return object;
}

void *check_object(lua_State *L, const char *metatable, size_t size, const char *message)
{
    void *object = luaL_checkudata(L, 1, metatable);
    luaL_argcheck(L, userdata_size(L, 1) == size, 1, message);
    return object;
}

void *collected_object(lua_State *L, size_t size)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || userdata_size(L, 1) != size || !lua_getmetatable(L, 1))
        return nullptr;
    bool ours = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    lua_pop(L, 1);
    return ours ? lua_touserdata(L, 1) : nullptr;
}

void register_class(lua_State *L, const char *metatable, const luaL_Reg *methods, int (*collect)(lua_State *),
                    int (*close)(lua_State *))
{
    // __gc is in the metatable before any object is made, as Lua 5.2 and
    // later need it to be when setmetatable runs.
    luaL_newmetatable(L, metatable);
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, collect, 1);
    lua_setfield(L, -2, "__gc");
#if LUA_VERSION_NUM >= 504
    lua_pushcfunction(L, close);
    lua_setfield(L, -2, "__close");
#else
    (void)close;
#endif
    lua_newtable(L);
#if LUA_VERSION_NUM >= 502
    luaL_setfuncs(L, methods, 0);
#else
    luaL_register(L, nullptr, methods);
#endif
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

// cqueues keeps a polled descriptor registered until the polling coroutine
// runs again, and asks modules to cancel a descriptor before closing it:
// otherwise its loop fails on the closed (or reused) number.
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

}  // namespace supstat
