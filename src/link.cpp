// link(ifname): what the kernel says of an interface's link, beside what
// its daemon says (a wired port whose cable is out stays "COMPLETED" for
// wpa_supplicant): its operstate and carrier from /sys/class/net/IFNAME,
// read into the stack. The name is a valid interface name (no '/', not
// "." or ".."), so the path is always one interface's.
#include "lua_binding.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace supstat {
namespace {

// Reads the first line of /sys/class/net/IFNAME/ATTRIBUTE into `text`
// (at most `capacity` - 1 bytes, its line feed left out): its length, or
// -1 where the kernel gives none (no such interface, or no carrier to
// tell while the interface is down).
ssize_t read_attribute(const char *ifname, const char *attribute, char *text, size_t capacity)
{
    char path[64];
    if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, attribute) >= static_cast<int>(sizeof path))
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, text, capacity - 1);
    close(fd);
    if (got < 0)
        return -1;
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\0'))
        --got;
    text[got] = '\0';
    return got;
}

// supstat.link(ifname) -> {operstate = "up" | "down" | "lowerlayerdown" |
// "dormant" | "testing" | "notpresent" | "unknown", carrier = true |
// false, wireless = true | false}, carrier absent where the kernel tells
// none (the interface is down), wireless true for an 802.11 radio's
// interface (it has a phy80211); nil and "no such interface" where there
// is none.
int link_state(lua_State *L)
{
    const char *ifname = check_interface_name(L, "link");
    char operstate[32];
    char carrier[8];
    if (read_attribute(ifname, "operstate", operstate, sizeof operstate) < 0) {
        lua_pushnil(L);
        lua_pushliteral(L, "no such interface");
        return 2;
    }
    ssize_t carrier_length = read_attribute(ifname, "carrier", carrier, sizeof carrier);
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/phy80211", ifname);
    bool wireless = access(path, F_OK) == 0;
    lua_createtable(L, 0, 3);
    lua_pushboolean(L, wireless);
    lua_setfield(L, -2, "wireless");
    lua_pushstring(L, operstate);
    lua_setfield(L, -2, "operstate");
    if (carrier_length == 1) {
        lua_pushboolean(L, carrier[0] == '1');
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
