// A Lua 5.1 interpreter whose allocator can be told to fail, for the tests
// of the module under memory errors.
//
//   lua_with_allocation_limit SCRIPT [ARGS...]
//
// Runs SCRIPT with the standard libraries, `arg` and one more global:
// pcall_with_budget(n, f, ...) is pcall(f, ...) during which only n
// allocations succeed and every one after them fails. Shrinking a block
// never fails, as Lua requires. Exits 0 when the script ran to its end.
#include <stdio.h>
#include <stdlib.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

long budget = -1;  // -1: no limit

void *limited_alloc(void *, void *block, size_t old_size, size_t new_size)
{
    if (new_size == 0) {
        free(block);
        return nullptr;
    }
    if (new_size > old_size && budget >= 0) {
        if (budget == 0)
            return nullptr;
        --budget;
    }
    return realloc(block, new_size);
}

int pcall_with_budget(lua_State *L)
{
    long allowed = static_cast<long>(luaL_checkinteger(L, 1));
    luaL_checkany(L, 2);
    lua_remove(L, 1);
    // Room for the boolean, so that nothing after the call allocates.
    luaL_checkstack(L, 1, "pcall_with_budget");
    int base = lua_gettop(L);
    budget = allowed;
    int status = lua_pcall(L, base - 1, LUA_MULTRET, 0);
    budget = -1;
    lua_pushboolean(L, status == 0);
    lua_insert(L, 1);
    return lua_gettop(L);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: lua_with_allocation_limit SCRIPT [ARGS...]\n");
        return 2;
    }
    lua_State *L = lua_newstate(limited_alloc, nullptr);
    if (L == nullptr)
        return 2;
    luaL_openlibs(L);
    lua_register(L, "pcall_with_budget", pcall_with_budget);
    lua_createtable(L, argc, 0);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");
    int status = luaL_dofile(L, argv[1]);
    if (status != 0)
        fprintf(stderr, "lua_with_allocation_limit: %s\n", lua_tostring(L, -1));
    lua_close(L);
    return status == 0 ? 0 : 1;
}
