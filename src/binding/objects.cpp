// What the module's two objects, the query and the monitor, share: a full
// userdata of a known size under a metatable of the module's, whose
// methods check their argument, whose __gc (a closure holding that
// metatable) releases only such an object and calls nothing that can
// raise, whose close tells cqueues before a descriptor goes, and the
// state's list of them that its close releases.
#include "binding/binding.h"

namespace supstat {

void *new_object(lua_State *L, const char *metatable, size_t size, int user_values)
{
    void *object = new_userdata(L, size, user_values);
    luaL_getmetatable(L, metatable);
    lua_setmetatable(L, -2);
    return object;
}

void *check_object(lua_State *L, const char *metatable, size_t size, const char *message)
{
    void *object = luaL_checkudata(L, 1, metatable);
    luaL_argcheck(L, raw_length(L, 1) == size, 1, message);
    return object;
}

void *test_object(lua_State *L, int index, const char *metatable, size_t size)
{
    if (lua_type(L, index) != LUA_TUSERDATA || raw_length(L, index) != size || !lua_getmetatable(L, index))
        return nullptr;
    luaL_getmetatable(L, metatable);
    bool ours = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return ours ? lua_touserdata(L, index) : nullptr;
}

void *collected_object(lua_State *L, size_t size)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || raw_length(L, 1) != size || !lua_getmetatable(L, 1))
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
    if (HAS_CLOSE) {
        lua_pushcfunction(L, close);
        lua_setfield(L, -2, "__close");
    }
    lua_newtable(L);
    set_functions(L, methods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

namespace {

// The state's list of objects: a userdata that the registry holds, so that
// it is finalized only when the state closes. Every object of the module's
// is made after it and so finalized before it; what is still on the list
// then was made by a finalizer during the close, and is released here.
struct Objects {
    Tracked head;  // of a ring: head.next is the newest object
    bool closed;   // released: no object is made any more
};

constexpr char OBJECTS_METATABLE[] = "supstat.objects";
const char OBJECTS_KEY = 0;

Objects *state_objects(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&OBJECTS_KEY));
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto *objects = static_cast<Objects *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return objects;
}

int release_objects(lua_State *L)
{
    auto *objects = static_cast<Objects *>(collected_object(L, sizeof(Objects)));
    if (objects == nullptr)
        return 0;
    while (objects->head.next != &objects->head) {
        Tracked *entry = objects->head.next;
        untrack_object(*entry);
        entry->release(entry->object);
    }
    objects->closed = true;
    return 0;
}

}  // namespace

bool track_object(lua_State *L, Tracked &entry, void *object, void (*release)(void *object))
{
    entry.previous = nullptr;
    entry.next = nullptr;
    entry.object = object;
    entry.release = release;
    Objects *objects = state_objects(L);
    if (objects == nullptr)
        return true;
    if (objects->closed)
        return false;
    entry.previous = &objects->head;
    entry.next = objects->head.next;
    objects->head.next->previous = &entry;
    objects->head.next = &entry;
    return true;
}

void untrack_object(Tracked &entry)
{
    if (entry.previous == nullptr)
        return;
    entry.previous->next = entry.next;
    entry.next->previous = entry.previous;
    entry.previous = nullptr;
    entry.next = nullptr;
}

void register_objects(lua_State *L)
{
    if (state_objects(L) != nullptr)
        return;
    luaL_newmetatable(L, OBJECTS_METATABLE);
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, release_objects, 1);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    lua_pushlightuserdata(L, const_cast<char *>(&OBJECTS_KEY));
    auto *objects = static_cast<Objects *>(new_object(L, OBJECTS_METATABLE, sizeof(Objects), 0));
    objects->head.previous = &objects->head;
    objects->head.next = &objects->head;
    objects->head.object = nullptr;
    objects->head.release = nullptr;
    objects->closed = false;
    lua_rawset(L, LUA_REGISTRYINDEX);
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
