// link(ifname): what the kernel says of an interface's link
// (exchange/kernel_link.h).
#include "binding/binding.h"

#include "exchange/kernel_link.h"

namespace supstat {
namespace {

// supstat.link(ifname) -> {operstate = "up" | "down" | "lowerlayerdown" |
// "dormant" | "testing" | "notpresent" | "unknown", carrier = true |
// false, wireless = true | false}, carrier absent where the kernel tells
// none (the interface is down), wireless true for an 802.11 radio's
// interface; nil and "no such interface" where there is none.
int link_state(lua_State *L)
{
    const char *ifname = check_interface_name(L, "link");
    KernelLink link{};
    if (!read_kernel_link(ifname, link)) {
        lua_pushnil(L);
        lua_pushliteral(L, "no such interface");
        return 2;
    }
    lua_createtable(L, 0, 3);
    lua_pushboolean(L, link.wireless);
    lua_setfield(L, -2, "wireless");
    lua_pushstring(L, link.operstate);
    lua_setfield(L, -2, "operstate");
    if (link.carrier_told) {
        lua_pushboolean(L, link.carrier);
        lua_setfield(L, -2, "carrier");
    }
    return 1;
}

}  // namespace

void register_link(lua_State *L)
{
    lua_pushcfunction(L, link_state);
    lua_setfield(L, -2, "link");
}

}  // namespace supstat
