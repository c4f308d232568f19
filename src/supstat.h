// The supstat module's opener, its one exported symbol, and the internal
// interfaces between its parts: the control-socket exchange, the query
// object and the reply decoding, which are hidden inside the library.
#ifndef SUPSTAT_H
#define SUPSTAT_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

struct lua_State;

extern "C" __attribute__((visibility("default"))) int luaopen_supstat(lua_State *L);

namespace supstat {

// What status() and query() say when the daemon cannot be reached, for
// whatever reason.
constexpr char CONNECT_FAILURE[] = "connect wpa_supplicant fail";

// The daemon's largest reply; the reply buffer holds one more byte for the
// terminating zero.
constexpr size_t REPLY_CAPACITY = 4096;
using ReplyBuffer = char[REPLY_CAPACITY + 1];

// Room for a client socket path, terminating zero included.
constexpr size_t CLIENT_PATH_CAPACITY = 108;

// One exchange with the daemon: a client socket connected to the daemon's
// and bound to an address only the caller holds (client_address.cpp), and
// the deadline that bounds it from its start.
struct Exchange {
    int fd;
    bool sent;                               // the request is in the daemon's queue
    timespec deadline;                       // CLOCK_MONOTONIC
    char client_path[CLIENT_PATH_CAPACITY];  // empty: no file to remove
};

// Whether an exchange could be set up: not when the daemon cannot be
// reached or no safe client address can be had, nor, which the caller may
// mend by releasing some, without a free descriptor.
enum class Setup { ready, unreachable, out_of_descriptors };

// How far a non-blocking step of an exchange got.
enum class Progress { waiting, answered, unanswered };

// Sets up an exchange with the daemon that runs `ifname` and tries to send
// the request without waiting. Leaves nothing open unless it is ready.
// `ifname` must already be a valid interface name.
Setup start_exchange(const char *ifname, Exchange &exchange);

// Binds the client socket `fd`, already connected to the daemon, to an
// address only the caller holds, and leaves in `client_path` the file to
// remove (empty for none). False where there is no such address.
bool bind_client(int fd, char (&client_path)[CLIENT_PATH_CAPACITY]);

// Moves an exchange on without waiting: sends the request if it still
// waits for room (`sent` says which) and its deadline has not passed, then
// takes the reply if it has come.
// `answered` leaves the reply in `reply` as a zero-terminated text;
// `unanswered` means the deadline passed (or the daemon refused the
// request) without one.
Progress step_exchange(Exchange &exchange, ReplyBuffer &reply);

// Milliseconds left until the exchange's deadline, rounded up; 0 once it
// has passed.
int remaining_ms(const Exchange &exchange);

// Closes the socket and, if `remove_file`, removes the client file.
void release_exchange(Exchange &exchange, bool remove_file);

// The whole exchange, waiting as needed: when it could be set up, the
// reply is in `reply`, empty when none came within the time limit. Makes
// no Lua calls.
Setup query_status(const char *ifname, ReplyBuffer &reply);

// Argument 1 as an interface name: raises the argument error for what no
// interface can be called (see module.cpp), before anything is made.
const char *check_interface_name(lua_State *L);

// Runs a full garbage collection, so that queries dropped without close()
// give back their descriptors; for a caller that found none free and
// holds no socket itself.
void collect_descriptors(lua_State *L);

// Pushes the status table: a new table, with room for the fields `reply`
// can hold, and every name=value line of `reply` stored in it as a field.
// Leaves `reply` unchanged.
void push_status_table(lua_State *L, const char *reply);

// Registers the query object's metatable and adds `query` to the module
// table on the top of the stack.
void register_query(lua_State *L);

}  // namespace supstat

#endif
