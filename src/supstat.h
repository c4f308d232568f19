// The supstat module's opener, its one exported symbol, and the internal
// interfaces between its parts: the control-socket exchange and the reply
// decoding, which are hidden inside the library.
#ifndef SUPSTAT_H
#define SUPSTAT_H

#include <stddef.h>

struct lua_State;

extern "C" __attribute__((visibility("default"))) int luaopen_supstat(lua_State *L);

namespace supstat {

// The daemon's largest reply; the reply buffer holds one more byte for the
// terminating zero.
constexpr size_t REPLY_CAPACITY = 4096;

// Asks the daemon that runs `ifname` for its STATUS. Returns false when the
// exchange cannot be set up (no socket, no bind, no daemon to connect to).
// Otherwise returns true with the reply in `reply` as a zero-terminated
// text, empty when no reply came within the time limit. `ifname` must
// already be a valid interface name. Makes no Lua calls.
bool query_status(const char *ifname, char (&reply)[REPLY_CAPACITY + 1]);

// Stores every name=value line of `reply` as a field of the table on the
// top of the Lua stack. Leaves `reply` unchanged and the stack as it found
// it.
void decode_status_reply(lua_State *L, const char *reply);

}  // namespace supstat

#endif
