// The supstat module's opener, its one exported symbol, and the internal
// interfaces between its parts: the control-socket exchange, the query
// object and the reply decoding, which are hidden inside the library.
#ifndef SUPSTAT_H
#define SUPSTAT_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

struct lua_State;
struct luaL_Reg;

extern "C" __attribute__((visibility("default"))) int luaopen_supstat(lua_State *L);

namespace supstat {

// What status() and query() say when the daemon cannot be reached, for
// whatever reason.
constexpr char CONNECT_FAILURE[] = "connect wpa_supplicant fail";

// A daemon the module asks: the directory of its control sockets (DIR/IFNAME,
// and DIR-IFNAME/IFNAME where `per_interface_directory`), and what a call
// says when none can be reached.
struct Daemon {
    const char *directory;
    bool per_interface_directory;
    const char *connect_failure;
};

// How an answer becomes the result: `fields`, the name=value lines (a
// refusal has none: the empty table); `fields_or_refusal`, the same but a
// refusal (one line without '=') gives nil and its word; `stations`, a
// list asked for one station at a time, keyed by each station's address.
enum class Answer { fields, fields_or_refusal, stations };

// A question a caller may ask: its Lua name, the request word, the daemon.
struct Question {
    const char *name;
    const char *request;
    const Daemon *daemon;
    Answer answer;
};

// The daemons (requests.cpp).
extern const Daemon WPA_SUPPLICANT;
extern const Daemon HOSTAPD;

// What a monitor sends (requests.cpp): to attach, to detach, and to check
// that it is still attached (answered OK, or FAIL once dropped).
extern const char MONITOR_ATTACH[];
extern const char MONITOR_DETACH[];
extern const char MONITOR_CHECK[];

// Every question the module can ask (requests.cpp): nothing else is sent.
extern const Question QUESTIONS[];
extern const size_t QUESTION_COUNT;
extern const char STATION_NEXT[];

// The question called `name`, or nullptr.
const Question *find_question(const char *name);

// Whether `text` (`length` bytes) is a station address as the daemons write
// it: six pairs of hex digits joined by colons.
bool is_station_address(const char *text, size_t length);

// Room for a request, the station list's longest included.
constexpr size_t REQUEST_CAPACITY = 32;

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
    const Question *question;
    char request[REQUEST_CAPACITY];
    size_t request_length;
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

// Opens a client socket connected to the socket of the daemon that runs
// `ifname` and bound to an address only the caller holds; `client_path`
// is the file to remove (empty for none). Leaves nothing open unless it is
// ready.
Setup open_client(const char *ifname, const Daemon &daemon, int &fd, char (&client_path)[CLIENT_PATH_CAPACITY]);

// Connects the client socket `fd` again, to the daemon's socket as it is
// at its path now, and gives the client file to that socket's user.
bool reconnect_client(int fd, const char *ifname, const Daemon &daemon, const char *client_path);

// Sets up an exchange of `question` with the daemon that runs `ifname` and
// tries to send the request without waiting. Leaves nothing open unless it
// is ready. `ifname` must already be a valid interface name.
Setup start_exchange(const char *ifname, const Question &question, Exchange &exchange);

// Moves a station list on to the station after `address` (`length`
// bytes): the next request, tried without waiting. False, with nothing
// sent, when `address` is not a station address.
bool ask_next_station(Exchange &exchange, const char *address, size_t length);

// Waits, at most until the exchange's deadline, for what it waits for
// (room for the request, or the reply); signals do not end the wait.
void wait_for_exchange(const Exchange &exchange);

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

// Deadlines on CLOCK_MONOTONIC (monotonic_time.cpp): the one `milliseconds`
// from now; the time left until `deadline` (negative once it has passed);
// the same in nanoseconds.
timespec deadline_after(long milliseconds);
timespec time_until(const timespec &deadline);
long long nanoseconds_until(const timespec &deadline);

// Milliseconds left until the exchange's deadline, rounded up; 0 once it
// has passed.
int remaining_ms(const Exchange &exchange);

// Closes the socket and, if `remove_file`, removes the client file.
void release_exchange(Exchange &exchange, bool remove_file);

// The whole exchange of a one-request question, waiting as needed: when it
// could be set up, the reply is in `reply`, empty when none came within
// the time limit. Makes no Lua calls.
Setup ask(const char *ifname, const Question &question, ReplyBuffer &reply);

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

// The length of the refusal `reply` is (one line without '=', such as
// "FAIL" or "UNKNOWN COMMAND"), its line feed left out; 0 for any other.
size_t refusal_length(const char *reply);

// The station list of the hostapd that runs `ifname`, waiting as needed:
// pushes its table (or nil and a message) and returns the number of
// results. The list is kept by a query object, which owns the socket.
int list_stations(lua_State *L, const char *ifname, const Question &question);

// Registers the query object's metatable and adds `query` to the module
// table on the top of the stack.
void register_query(lua_State *L);

// Registers the monitor object's metatable and adds `monitor` and
// `ap_monitor` to the module table on the top of the stack.
void register_monitor(lua_State *L);

// The module's objects (lua_object.cpp). new_object pushes a new full
// userdata of `size` bytes (with `user_values` user values) under the
// registered `metatable`. check_object gives argument 1 when it is such an
// object of `size` bytes, and raises the argument error `message`
// otherwise. collected_object, for a __gc closure whose upvalue is the
// metatable, gives argument 1 when it is an object of that metatable and
// size, nullptr for anything else; it makes no call that can raise.
// register_class registers `metatable` with `methods` as its __index,
// `collect` as its __gc (with the metatable as its upvalue) and, from Lua
// 5.4, `close` as its __close.
void *new_object(lua_State *L, const char *metatable, size_t size, int user_values);
void *check_object(lua_State *L, const char *metatable, size_t size, const char *message);
void *collected_object(lua_State *L, size_t size);
void register_class(lua_State *L, const char *metatable, const luaL_Reg *methods, int (*collect)(lua_State *),
                    int (*close)(lua_State *));

// Tells cqueues, where it is loaded, that the descriptor `fd` is about to
// be closed (it asks modules to); an error in it is not the caller's.
void cancel_in_cqueues(lua_State *L, int fd);

}  // namespace supstat

#endif
