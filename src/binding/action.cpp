// The module's one action: scan(ifname) asks wpa_supplicant to scan the
// radio (SCAN, exchange/daemons.cpp). Kept apart from the questions, which only
// read: it is no row of them, so query() cannot send it and no page that
// asks every question sends it either.
#include "binding/binding.h"

#include "exchange/exchange.h"

#include <string.h>

namespace supstat {

namespace {

// scan(ifname) -> true when the daemon took the request (OK); nil and
// the daemon's word when it refused (FAIL-BUSY: a scan is under way);
// nil and "no answer" when it did not answer within the second; nil and
// the connect message when there is no daemon to ask.
int scan_for_lua(lua_State *L)
{
    const char *ifname = check_interface_name(L, SCAN.name);
    ReplyBuffer reply;
    bool answered = false;
    Setup setup = collecting(L, [&] { return ask(ifname, SCAN, reply, answered); });
    if (setup != Setup::ready)
        return push_outcome(L, Outcome::unreachable, SCAN);
    if (!answered) {
        lua_pushnil(L);
        lua_pushstring(L, NO_ANSWER);
        return 2;
    }
    size_t word = strcspn(reply, "\n");
    if (word == 2 && reply[0] == 'O' && reply[1] == 'K') {
        lua_pushboolean(L, 1);
        return 1;
    }
    if (word == 0)
        return push_outcome(L, Outcome::refused, SCAN, "FAIL", 4);
    return push_outcome(L, Outcome::refused, SCAN, reply, word);
}

}  // namespace

void register_action(lua_State *L)
{
    lua_pushcfunction(L, scan_for_lua);
    lua_setfield(L, -2, SCAN.name);
}

}  // namespace supstat
