// A client socket of the module's (client.cpp, client_address.cpp):
// connected to a daemon's socket and bound to an address only the caller
// holds. Only the process that made it may read from it or remove its
// file: a forked child that inherits it only closes its descriptor.
#ifndef SUPSTAT_EXCHANGE_CLIENT_H
#define SUPSTAT_EXCHANGE_CLIENT_H

#include "exchange/daemons.h"

#include <sys/types.h>

namespace supstat {

// Room for a client socket path, terminating zero included.
constexpr size_t CLIENT_PATH_CAPACITY = 108;

// The most datagrams one call that never waits takes from its socket
// (q:result(), m:read(), and each look of a waiting call): a daemon that
// sends without end holds no call. Whatever is left is still queued, and
// the descriptor still ready, for the next.
constexpr int DATAGRAMS_PER_CALL = 64;

struct Client {
    int fd;                           // -1: none
    pid_t owner;                      // the process that made it; 0: one
                                      // that is gone when the call is
    uid_t daemon_user;                // the daemon's socket's owner then
    char path[CLIENT_PATH_CAPACITY];  // the client file; empty: none
    // The daemon's socket it was connected to: its path, and the file's
    // device and inode there and then (0: not looked at).
    char daemon_path[CLIENT_PATH_CAPACITY];
    dev_t daemon_device;
    ino_t daemon_inode;
};

// A client that holds nothing.
void init_client(Client &client);

// Whether a client could be set up: not when the daemon cannot be reached
// or no safe client address can be had, nor, which the caller may mend by
// releasing some, without a free descriptor.
enum class Setup { ready, unreachable, out_of_descriptors };

// Opens a client socket connected to the socket of the daemon that runs
// `ifname` (a valid interface name) and bound to an address only the
// caller holds, for the call that makes it (an object that keeps it sets
// its owner); one that `reconnects` (reconnect_client) keeps the daemon's
// user even without a client file. Leaves nothing open unless it is
// ready.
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
// path now, under the rules it was made with; false, the socket connected
// to itself, where there is no such daemon.
bool reconnect_client(const Client &client, const char *ifname, const Daemon &daemon);

// Where the daemon closed its socket and bound a new one at its path (a
// wpa_supplicant whose send of a reply failed does), what was queued on
// the old one is lost. Connects the client to the new one, under the rules
// it was made with, and gives true; false, changing nothing, where the
// socket at the path is the one it was made with (or there is none, or it
// was never looked at, or the client has no file).
bool follow_replaced_daemon(Client &client);

// Receives one datagram without waiting (at most REPLY_CAPACITY bytes,
// zero-terminated in `datagram`), the process that sent it as the kernel
// tells (SO_PASSCRED; 0 where it does not), and whether it was longer
// (`cut`); descriptors passed with it are closed. Its length, or -1 with
// errno set.
ssize_t receive_datagram(int fd, ReplyBuffer &datagram, pid_t &sender, bool &cut);

// Binds the client socket `fd`, already connected to the daemon, to an
// address only the caller holds, and leaves in `client_path` the file to
// remove (empty for none). False where there is no such address
// (client_address.cpp).
bool bind_client(int fd, char (&client_path)[CLIENT_PATH_CAPACITY]);

// Whether the socket that `fd` is connected to lies in the caller's
// network namespace, as the kernel's socket diagnostics tell.
bool daemon_in_own_network_namespace(int fd);

}  // namespace supstat

#endif
