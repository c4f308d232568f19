// Two exchanges without a status table, called from Lua like status(), so
// that bench/compare.lua can set them beside it in the same process:
// `exchange(ifname)`, the module's own exchange (src/control_socket.cpp,
// linked in), and `first_design(ifname)`, the exchange as first designed
// (first_design_exchange.h). Each returns true when the daemon answered.
// The difference to status() is the table; the difference between the two
// is the exchange.
#include "first_design_exchange.h"
#include "supstat.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

int exchange_for_lua(lua_State *L)
{
    const char *ifname = luaL_checkstring(L, 1);
    supstat::ReplyBuffer reply;
    lua_pushboolean(L, supstat::query_status(ifname, reply) == supstat::Setup::ready && reply[0] != '\0');
    return 1;
}

int first_design_for_lua(lua_State *L)
{
    const char *ifname = luaL_checkstring(L, 1);
    char reply[1024];
    lua_pushboolean(L, first_design_exchange(ifname, reply, sizeof reply) == 0);
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_in_process(lua_State *L)
{
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, exchange_for_lua);
    lua_setfield(L, -2, "exchange");
    lua_pushcfunction(L, first_design_for_lua);
    lua_setfield(L, -2, "first_design");
    return 1;
}
