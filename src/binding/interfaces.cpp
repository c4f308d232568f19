// interfaces(): the interfaces that have a daemon now
// (exchange/interfaces.h), each daemon's found into the stack and kept
// there, in order, until every descriptor is closed: only then are the
// Lua tables made.
#include "binding/binding.h"

#include "exchange/interfaces.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace supstat {
namespace {

// Pushes `names` as an array, sorted.
void push_sorted(lua_State *L, const InterfaceNames &names)
{
    lua_createtable(L, static_cast<int>(names.count), 0);
    for (size_t i = 0; i < names.count; ++i) {
        lua_pushstring(L, names.name[i]);
        lua_rawseti(L, -2, static_cast<int>(i) + 1);
    }
}

// Pushes what is to be told of `names` beyond them: {cut, denied, group}.
void push_notes(lua_State *L, const InterfaceNames &names)
{
    lua_createtable(L, 0, 3);
    if (names.cut) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "cut");
    }
    if (names.denied[0] != '\0') {
        lua_pushstring(L, names.denied);
        lua_setfield(L, -2, "denied");
        if (names.denied_group >= 0) {
            lua_pushinteger(L, static_cast<lua_Integer>(names.denied_group));
            lua_setfield(L, -2, "group");
        }
    }
}

// supstat.interfaces() -> {wpa_supplicant = {...}, hostapd = {...}} (a
// field for each daemon, by name), each an array of interface names,
// sorted; empty arrays where there are none
// or the caller may see none. Then, where there is something to tell,
// {DAEMON = {cut = true, denied = PATH, group = GID}}: a list cut at its
// limit, and the first path the caller was not allowed to open or
// connect to (with its group); nothing where all is told.
int list_interfaces(lua_State *L)
{
    InterfaceNames found[DAEMON_COUNT];
    int probe = -1;
    collecting(L, [&] {
        probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return probe >= 0                           ? Setup::ready
               : errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors
                                                    : Setup::unreachable;
    });
    for (size_t i = 0; i < DAEMON_COUNT; ++i)
        find_interfaces(DAEMONS[i], probe, found[i]);
    if (probe >= 0)
        close(probe);
    lua_createtable(L, 0, static_cast<int>(DAEMON_COUNT));
    for (size_t i = 0; i < DAEMON_COUNT; ++i) {
        push_sorted(L, found[i]);
        lua_setfield(L, -2, DAEMONS[i].name);
    }
    bool told = false;
    for (size_t i = 0; i < DAEMON_COUNT; ++i) {
        if (!found[i].cut && found[i].denied[0] == '\0')
            continue;
        if (!told)
            lua_createtable(L, 0, static_cast<int>(DAEMON_COUNT));
        told = true;
        push_notes(L, found[i]);
        lua_setfield(L, -2, DAEMONS[i].name);
    }
    return told ? 2 : 1;
}

}  // namespace

void register_interfaces(lua_State *L)
{
    lua_pushcfunction(L, list_interfaces);
    lua_setfield(L, -2, "interfaces");
}

}  // namespace supstat
