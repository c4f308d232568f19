// The exchange with the daemons, without Lua: the daemons and the
// questions (requests.cpp), the decoding of their replies
// (reply_decoding.cpp), the client socket and its address
// (control_socket.cpp, client_address.cpp) and the one wait (wait.cpp).
// Nothing here calls Lua, raises, or allocates: the Lua binding
// (lua_binding.h) turns what it gives into tables and objects.
#ifndef SUPSTAT_EXCHANGE_H
#define SUPSTAT_EXCHANGE_H

#include <net/if.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

namespace supstat {

// What status() and query() say when the daemon cannot be reached, for
// whatever reason.
constexpr char CONNECT_FAILURE[] = "connect wpa_supplicant fail";

// The second result beside the empty table when the daemon did not answer
// within the time limit: silence, not an empty answer.
constexpr char NO_ANSWER[] = "no answer";

// The most datagrams one call that never waits takes from its socket
// (q:result(), m:read(), and each look of a waiting call): a daemon that
// sends without end holds no call. Whatever is left is still queued, and
// the descriptor still ready, for the next.
constexpr int DATAGRAMS_PER_CALL = 64;

// A daemon the module asks: its program's name, the directory of its
// control sockets (DIR/IFNAME,
// and DIR-IFNAME/IFNAME where `per_interface_directory`), and what a call
// says when none can be reached.
struct Daemon {
    const char *name;
    const char *directory;
    bool per_interface_directory;
    const char *connect_failure;
    const char *monitor_function;  // the module's function that monitors it
};

// What a decoding finds, told as it goes (the Lua binding makes tables of
// it, lua_tables.cpp): begin_table begins a table with room for that many
// array and record entries, inside the one begun before it until end_row;
// field sets a field of the table begun last; end_row makes that table the
// `index`th entry of the one begun before it.
struct TableSink {
    void *context;
    void (*begin_table)(void *context, int array_size, int record_size);
    void (*field)(void *context, const char *key, size_t key_length, const char *value, size_t value_length);
    void (*end_row)(void *context, int index);
};

// How a reply becomes a question's result: `refusal` gives the length of
// the refusal word the reply is (0 where it is an answer), `decode` tells
// the answer's table to a sink. `header` and `columns` are for a decoding
// of rows: how the header line begins, and the names of a row's columns,
// in order, each followed by a space.
struct Decoding {
    size_t (*refusal)(const Decoding &decoding, const char *reply);
    void (*decode)(const Decoding &decoding, const char *reply, const TableSink &sink);
    const char *header;
    const char *columns;
};

// The decodings (reply_decoding.cpp): FIELDS, the name=value lines, a
// refusal being an answer without fields (the empty table);
// FIELDS_OR_REFUSAL, the same but a refusal (one line without '=') is the
// daemon's word. rows_refusal and decode_rows, for a decoding of rows: the
// tab-separated lines under the header line, each a table of the columns;
// a header alone is an answer without rows, any other reply a refusal as
// for FIELDS_OR_REFUSAL.
extern const Decoding FIELDS;
extern const Decoding FIELDS_OR_REFUSAL;
size_t rows_refusal(const Decoding &decoding, const char *reply);
void decode_rows(const Decoding &decoding, const char *reply, const TableSink &sink);

// How a list goes on: the next request is `next` followed by a token of
// the previous answer: with `token_field`, the digits of that field,
// otherwise the entry's address. The address is the answer's first line
// where `address_field` is null (its fields follow it), otherwise that
// field's value (and every line is a field). An empty answer ends the
// list; so does "FAIL", and any other refusal of the first request
// refuses the question.
struct List {
    const char *next;
    const char *address_field;
    const char *token_field;
};

// How an answer of rows goes on where one reply cannot hold them all (the
// daemon stops at its largest reply): a reply that comes within `room`
// bytes of REPLY_CAPACITY may have left rows out, and the next page is
// asked with `next` followed by the first column of its last row (one to
// ten digits, each page's above the last: anything else ends the rows).
// The pages' rows make one array, with a list's limits.
struct Pages {
    const char *next;
    size_t room;
};

// Where a reply of rows gives its last row's first column as the token of
// the next page (requests.cpp): false where it has no such row.
bool find_last_row_token(const char *reply, const char *&token, size_t &token_length);

// A question a caller may ask: its Lua name, the request word, the daemon,
// how its answer decodes, and for a list asked one entry at a time (each
// entry decoded by `decoding`, keyed by its address), how it goes on, or
// for rows that come in pages, how the next is asked; a question with
// neither is one request and its answer.
struct Question {
    const char *name;
    const char *request;
    const Daemon *daemon;
    const Decoding *decoding;
    const List *list;
    const Pages *pages;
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

// The most entries a list holds (802.11 has 2,007 association ids, more
// than any access point's stations or any place's networks in range), and
// the most bytes of replies it takes in (room for 2,007 entries of 2,600
// bytes: a real 802.1X station's entry is some 1,800 to 2,200): where
// either is reached the list ends with the entries read so far, and says
// it was cut (CUT).
constexpr size_t LIST_LIMIT = 2007;
constexpr size_t LIST_BYTE_LIMIT = size_t{5} * 1024 * 1024;
extern const char CUT[];

// Where a list's answer `reply` gives an entry's address and the token of
// the next request (requests.cpp): false where it gives none that passes
// (an address is six pairs of hex digits, a token of a field one to ten
// digits). `fields` is where the entry's fields begin.
struct ListEntry {
    const char *address;
    size_t address_length;
    const char *token;
    size_t token_length;
    const char *fields;
};
bool find_list_entry(const List &list, const char *reply, ListEntry &entry);

// The question called `name`, or nullptr.
const Question *find_question(const char *name);

// Whether `text` (`length` bytes) is a station address as the daemons write
// it: six pairs of hex digits joined by colons.
bool is_station_address(const char *text, size_t length);

// An event read into its words (event_fields.cpp): `name` once, for its
// first word (after the level "<N>" and an "IFNAME=..." word, which is
// the field ifname), then `field` for each key=value word, brackets'
// words included (a quoted value without its quotes), at most
// EVENT_FIELDS_MOST of them, and last the field address: the first word
// that is an address, else the bssid= field's, where there is one. Only
// the text's first line is read; what is no field is left out.
struct EventSink {
    void *context;
    void (*name)(void *context, const char *name, size_t length);
    void (*field)(void *context, const char *key, size_t key_length, const char *value, size_t value_length);
};
constexpr int EVENT_FIELDS_MOST = 64;
void read_event(const char *text, size_t length, const EventSink &sink);

// The one request that acts on a radio (requests.cpp): wpa_supplicant's
// SCAN. Never a question: query() cannot send it.
extern const Question SCAN;

// Room for a request, a list's longest included.
constexpr size_t REQUEST_CAPACITY = 40;

// The daemon's largest reply; the reply buffer holds one more byte for the
// terminating zero.
constexpr size_t REPLY_CAPACITY = 4096;
using ReplyBuffer = char[REPLY_CAPACITY + 1];

// Room for a client socket path, terminating zero included.
constexpr size_t CLIENT_PATH_CAPACITY = 108;

// A client socket of the module's: connected to a daemon's socket and
// bound to an address only the caller holds (client_address.cpp). Only the
// process that made it may read from it or remove its file: a forked
// child that inherits it only closes its descriptor.
struct Client {
    int fd;                           // -1: none
    pid_t owner;                      // the process that made it; 0: one
                                      // that is gone when the call is
    uid_t daemon_user;                // the daemon's socket's owner then
    char path[CLIENT_PATH_CAPACITY];  // the client file; empty: none
};

// One exchange with the daemon: its client socket, the request, and the
// deadline that bounds it from its start.
struct Exchange {
    Client client;
    const Question *question;
    char request[REQUEST_CAPACITY];
    size_t request_length;
    bool sent;          // the request is in the daemon's queue
    timespec deadline;  // CLOCK_MONOTONIC
};

// Whether an exchange could be set up: not when the daemon cannot be
// reached or no safe client address can be had, nor, which the caller may
// mend by releasing some, without a free descriptor.
enum class Setup { ready, unreachable, out_of_descriptors };

// How far a non-blocking step of an exchange got.
enum class Progress { waiting, answered, unanswered };

// Opens a client socket connected to the socket of the daemon that runs
// `ifname` and bound to an address only the caller holds, for the call
// that makes it (an object that keeps it sets its owner); one that
// `reconnects` (reconnect_client) keeps the
// daemon's user even without a client file. Leaves nothing open unless it
// is ready.
Setup open_client(const char *ifname, const Daemon &daemon, Client &client, bool reconnects);

// Whether the calling process made `client`.
bool own_client(const Client &client);

// Closes the client's socket and, in the process that made it (`own`:
// the caller has just made sure it is), removes its file. A second call
// does nothing.
void release_client(Client &client, bool own = false);

// Connects the client socket to itself: nobody else can queue anything on
// it, and the daemon's socket is let go.
void isolate_client(int fd);

// Connects the client socket again, to the daemon's socket as it is at its
// path now, under the rules it was made with (see control_socket.cpp);
// false, the socket connected to itself, where there is no such daemon.
bool reconnect_client(const Client &client, const char *ifname, const Daemon &daemon);

// Sets up an exchange of `question` with the daemon that runs `ifname` and
// tries to send the request without waiting. Leaves nothing open unless it
// is ready. `ifname` must already be a valid interface name.
Setup start_exchange(const char *ifname, const Question &question, Exchange &exchange);

// Moves a list on to the entry after `entry` (find_list_entry's): the next
// request, tried without waiting.
void ask_next_entry(Exchange &exchange, const ListEntry &entry);

// Moves rows that come in pages on to the page after the one whose last
// row gave `token` (find_last_row_token's), tried without waiting.
void ask_next_page(Exchange &exchange, const char *token, size_t token_length);

// Waits, at most until the exchange's deadline, for what it waits for
// (room for the request, or the reply); signals do not end the wait.
void wait_for_exchange(const Exchange &exchange);

// Binds the client socket `fd`, already connected to the daemon, to an
// address only the caller holds, and leaves in `client_path` the file to
// remove (empty for none). False where there is no such address.
bool bind_client(int fd, char (&client_path)[CLIENT_PATH_CAPACITY]);

// Whether the socket that `fd` is connected to lies in the caller's
// network namespace, as the kernel's socket diagnostics tell.
bool daemon_in_own_network_namespace(int fd);

// Moves an exchange on without waiting: sends the request if it still
// waits for room (`sent` says which) and its deadline has not passed, then
// takes the reply if it has come.
// `answered` leaves the reply in `reply` as a zero-terminated text;
// `unanswered` means the deadline passed (or the daemon refused the
// request) without one.
Progress step_exchange(Exchange &exchange, ReplyBuffer &reply);

// Deadlines on CLOCK_MONOTONIC (wait.cpp): the one `milliseconds` from
// now; the time left until `deadline` (negative once it has passed); the
// same in nanoseconds.
timespec deadline_after(long milliseconds);
timespec time_until(const timespec &deadline);
long long nanoseconds_until(const timespec &deadline);

// How a wait ended.
enum class Waited { ready, deadline, failed };

// The one wait (wait.cpp): until `fd` is ready for `events` or `deadline`
// passes, ending within microseconds of it, niced too; signals neither end
// the wait nor stretch it.
Waited wait_until(int fd, short events, const timespec &deadline);

// Milliseconds left until the exchange's deadline, rounded up; 0 once it
// has passed.
int remaining_ms(const Exchange &exchange);

// The whole exchange of a one-request question, waiting as needed: when it
// could be set up, the reply is in `reply` and `answered` says whether it
// came within the time limit (the reply is empty otherwise). Makes no Lua
// calls.
Setup ask(const char *ifname, const Question &question, ReplyBuffer &reply, bool &answered);

// The monitors of one daemon's interface in one Lua state share one
// attachment to its event stream (attachment.cpp): one client socket,
// attached with ATTACH, whose datagrams are read into a ring of records
// that every monitor reads at its own pace, so that the daemon sends each
// event once however many monitors there are. The attachment is watched
// for its daemon's loss (the daemon's process ending, a check refused or
// unanswered) and, after one, its socket is connected again to the
// daemon's socket.
enum class Link {
    attaching,  // ATTACH sent, its OK awaited
    attached,   // events flow; silent for a while, it is checked
    checking,   // the check sent, its answer awaited
    lost,       // no daemon: the socket is connected to itself meanwhile
    closed,     // no monitor uses it, or it was never opened
};

// The most monitors that share one attachment: the kernel lets one file
// (the attachment's socket) be watched through at most 500 epoll
// instances that an event loop's own epoll holds, and through 100 where
// that loop's instance is itself held by another's (cqueues within
// cqueues). More monitors of one interface make more attachments.
constexpr int MONITORS_PER_ATTACHMENT = 100;

// The bytes of the ring of records an attachment keeps: events, and its
// losses and new attachments, in the order they came. A monitor that
// falls further behind than the ring holds misses the oldest, and is told.
constexpr size_t RING_BYTES = size_t{64} * 1024;

struct MonitorReader;

struct Attachment {
    Link state;
    Client client;
    const Daemon *daemon;
    const char *unsent;      // a request that waits for room in the daemon's queue
    timespec due;            // CLOCK_MONOTONIC: the next step
    timespec answer_by;      // the awaited answer's deadline
    int readable_fd;         // an eventfd, always writable: polled by a monitor with records to read
    int exit_fd;             // a pidfd of the daemon's process; -1: none
    int path_fd;             // an inotify instance, watching the daemon's socket file; -1: none
    int path_watch;          // its watch of the file; -1: none
    MonitorReader *readers;  // the monitors that read it
    Attachment *previous;    // the open attachments of the same interface
    Attachment *next;        // in the state (more than a hundred monitors)
    int reader_count;
    unsigned long long first_record;  // the oldest record kept
    unsigned long long next_record;   // the record written next
    size_t first_offset;              // in `ring`, of the oldest record
    size_t used;                      // bytes of `ring` in use
    char ifname[IFNAMSIZ];
    unsigned char ring[RING_BYTES];
};

// One monitor: its own descriptor (an epoll instance that holds the
// attachment's socket, its daemon's pidfd, the watch of its daemon's
// socket file and, while the monitor has records to read, the
// attachment's eventfd), and where it is in the ring.
struct MonitorReader {
    Attachment *attachment;  // nullptr: closed
    MonitorReader *previous;
    MonitorReader *next;
    int fd;
    unsigned long long record;  // the next record it reads
    size_t offset;              // in the ring, of that record
    bool signalled;             // the eventfd is among what `fd` polls
    bool told_attached;         // the caller holds the monitor as attached
    bool owe_detached;          // MONITOR-DETACHED is to be told
    bool owe_attached;          // MONITOR-ATTACHED is to be told, after it
    size_t event_length;        // of the event told last (Next::event)
    bool event_cut;             // the daemon sent more of it than is read
};

// What a monitor has to tell next: nothing yet, an event (its datagram,
// event_length bytes, zero bytes included, and whether it was cut),
// the module's own MONITOR-DETACHED or MONITOR-ATTACHED, or that it is
// closed.
enum class Next { none, event, detached, attached, closed };

// init_attachment makes a closed attachment to the daemon of `ifname` (a
// valid name). join opens the attachment's socket where it is closed
// (sending ATTACH without waiting; beside `sibling`, an open attachment of
// the same interface or nullptr: the first of them is the one that checks
// the daemon for all), connects it again at once where it is lost, and
// makes the monitor `reader` of it, at its newest record; it
// leaves nothing open unless it is ready (the caller may release
// descriptors and try again where there were none free). leave closes the
// monitor's descriptor, and the attachment with its last monitor: DETACH
// sent without waiting where it is the caller's and attached, the socket
// closed and its file removed; in a process that did not make it only the
// descriptors are closed (the file and the attachment are the maker's). A
// second call does nothing. release_attachment closes the attachment
// whatever monitors still read it (they are closed too).
void init_attachment(Attachment &attachment, const char *ifname, const Daemon &daemon);
Setup join(Attachment &attachment, MonitorReader &reader, Attachment *sibling);
void leave(MonitorReader &reader);
void release_attachment(Attachment &attachment);

// next_of: the monitor's next thing to tell, without waiting and taking at
// most DATAGRAMS_PER_CALL datagrams from the socket, the attachment's
// steps taken as they fall due; an event is left in `datagram`. wait_next:
// the same, waiting until `deadline` for something to tell; signals
// neither end the wait nor stretch it. timeout_ns: nanoseconds until the
// attachment's next step, when the monitor must be looked at even without
// an event (0 once closed).
Next next_of(MonitorReader &reader, ReplyBuffer &datagram);
Next wait_next(MonitorReader &reader, ReplyBuffer &datagram, const timespec &deadline);
long long timeout_ns(const MonitorReader &reader);

// The level of an event "<LEVEL>text" between its '<' and '>' (`digits`
// to `end`): the daemons write 0 to 5. Anything but one to four digits
// gives -1.
int event_level(const char *digits, const char *end);

// Whether an interface can be called `name` (`length` bytes), by the
// kernel's rule (module.cpp).
bool is_interface_name(const char *name, size_t length);

// The length of the refusal `reply` is (one line without '=', such as
// "FAIL" or "UNKNOWN COMMAND"), its line feed left out; 0 for any other.
size_t refusal_length(const char *reply);

}  // namespace supstat

#endif
