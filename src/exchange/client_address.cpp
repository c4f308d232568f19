// The client socket's address: where the daemon sends its reply. Only an
// address that nobody but the caller can hold is ever used, since the
// daemon writes the reply to whatever socket holds it.
//
// The usual one is a socket file under /tmp with a name nobody can guess.
// The daemon finds it by its path, in the file system; so the file must
// stay the caller's: in a /tmp where others may rename files (not sticky)
// another user could put a socket of their own in its place. Where /tmp
// cannot serve (not safe, full, read-only, missing, or no random number),
// the socket takes an abstract address of the kernel's choosing, which has
// no file. Such names belong to a network namespace, and the daemon looks
// the name up in its own: that is safe only where the daemon's socket is
// in the caller's namespace, which the kernel's socket diagnostics tell.
// Where they cannot tell, the exchange is not set up at all.
#include "exchange/client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

constexpr char CLIENT_DIRECTORY[] = "/tmp";
constexpr char CLIENT_PATH_FORMAT[] = "/tmp/wpa_ctrl_%d";

// Built with SUPSTAT_ABSTRACT_CLIENT, every exchange binds an address of the
// kernel's choosing and makes no file at all: for callers whose /tmp the
// daemon cannot see (a service's private /tmp) or where the file's owner
// does not matter.
#ifndef SUPSTAT_ABSTRACT_CLIENT
#define SUPSTAT_ABSTRACT_CLIENT 0
#endif
constexpr bool ABSTRACT_CLIENT_ONLY = SUPSTAT_ABSTRACT_CLIENT != 0;

// Draws of a new client path after finding the drawn one taken. Eight
// taken paths in a row do not happen by chance (2^32 numbers); past them
// the exchange goes on with an address that needs no file.
constexpr int BIND_ATTEMPTS = 8;

static_assert(sizeof(sockaddr_un::sun_path) == CLIENT_PATH_CAPACITY, "a client path fits sun_path");

// A client number that no other local user can predict: from the kernel's
// random source, which the module shares with nobody (the C library's
// generator belongs to the caller, and Lua 5.1's math.random draws from
// it). At early boot the kernel's pool may not be ready yet; getrandom
// would then block, /dev/urandom does not.
bool draw_client_number(int32_t &number)
{
    uint32_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn)) {
        number = static_cast<int32_t>(drawn);
        return true;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, &drawn, sizeof drawn);
    close(fd);
    number = static_cast<int32_t>(drawn);
    return got == static_cast<ssize_t>(sizeof drawn);
}

// Whether a file the caller makes in /tmp stays the caller's: nobody else
// may rename or remove it where the directory is sticky or writable by
// its owner alone, and that owner is root or the caller.
bool client_directory_keeps_files()
{
    struct stat directory {};
    if (stat(CLIENT_DIRECTORY, &directory) != 0 || !S_ISDIR(directory.st_mode))
        return false;
    bool others_may_rename = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (directory.st_mode & S_ISVTX) == 0;
    return !others_may_rename && (directory.st_uid == 0 || directory.st_uid == geteuid());
}

// The kernel's socket diagnostics for Unix sockets (linux/netlink.h,
// linux/sock_diag.h and linux/unix_diag.h, which not every C library's
// headers carry): the layout is the kernel's ABI.
constexpr int NETLINK_SOCK_DIAG_PROTOCOL = 4;
constexpr uint16_t SOCK_DIAG_BY_FAMILY = 20;
constexpr uint16_t NETLINK_ERROR = 2;
constexpr uint16_t NETLINK_DONE = 3;
constexpr uint16_t NETLINK_REQUEST = 0x1;
constexpr uint16_t NETLINK_DUMP = 0x300;
constexpr uint32_t SHOW_PEER = 0x4;
constexpr uint16_t PEER_ATTRIBUTE = 2;
constexpr uint32_t NO_COOKIE = ~0U;

struct NetlinkHeader {
    uint32_t length;
    uint16_t type;
    uint16_t flags;
    uint32_t sequence;
    uint32_t port;
};

struct UnixDiagRequest {
    uint8_t family;
    uint8_t protocol;
    uint16_t pad;
    uint32_t states;
    uint32_t inode;
    uint32_t show;
    uint32_t cookie[2];
};

struct UnixDiagMessage {
    uint8_t family;
    uint8_t type;
    uint8_t state;
    uint8_t pad;
    uint32_t inode;
    uint32_t cookie[2];
};

struct Attribute {
    uint16_t length;
    uint16_t type;
};

constexpr size_t align4(size_t length)
{
    return (length + 3) & ~static_cast<size_t>(3);
}

struct DiagRequest {
    NetlinkHeader header;
    UnixDiagRequest body;
};

// The kernel fills a dump's datagrams up to a page (8 KiB on systems with
// larger pages), or up to the largest receive asked for before.
constexpr size_t DIAG_BUFFER_SIZE = 8192;

// One request on the diagnostics socket `fd`: the answer for the socket
// `inode`, or with 0 the list of every Unix socket of the caller's
// network namespace. Each message of the answer goes to `on_message`
// until it returns true (found) or the answer ends. False when the kernel
// has no Unix diagnostics or the answer cannot be read whole.
template <typename OnMessage>
bool ask_unix_diag(int fd, uint32_t inode, uint32_t show, OnMessage on_message)
{
    DiagRequest request{};
    request.header.length = sizeof request;
    request.header.type = SOCK_DIAG_BY_FAMILY;
    request.header.flags = static_cast<uint16_t>(NETLINK_REQUEST | (inode == 0 ? NETLINK_DUMP : 0));
    request.header.sequence = 1;
    request.body.family = AF_UNIX;
    request.body.states = ~0U;
    request.body.inode = inode;
    request.body.show = show;
    request.body.cookie[0] = NO_COOKIE;
    request.body.cookie[1] = NO_COOKIE;
    bool found = false;
    if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        alignas(NetlinkHeader) char buffer[DIAG_BUFFER_SIZE];
        bool done = false;
        while (!done && !found) {
            ssize_t received = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0 || static_cast<size_t>(received) > sizeof buffer)
                break;
            size_t offset = 0;
            while (offset + sizeof(NetlinkHeader) <= static_cast<size_t>(received)) {
                NetlinkHeader header;
                memcpy(&header, buffer + offset, sizeof header);
                if (header.length < sizeof header || offset + header.length > static_cast<size_t>(received)) {
                    done = true;
                    break;
                }
                if (header.type == NETLINK_DONE || header.type == NETLINK_ERROR) {
                    done = true;
                    break;
                }
                if (header.type == SOCK_DIAG_BY_FAMILY && header.length >= sizeof header + sizeof(UnixDiagMessage)
                    && on_message(buffer + offset + sizeof header, header.length - sizeof header)) {
                    found = true;
                    break;
                }
                offset += align4(header.length);
            }
            if (inode != 0)
                done = true;  // an exact request has one answer
        }
    }
    return found;
}

// The inode of the socket `fd` is connected to, from the diagnostics'
// answer for `fd`'s own socket; 0 where there is none.
uint32_t peer_inode(int diag, int fd)
{
    struct stat own {};
    if (fstat(fd, &own) != 0)
        return 0;
    auto own_inode = static_cast<uint32_t>(own.st_ino);
    uint32_t peer = 0;
    ask_unix_diag(diag, own_inode, SHOW_PEER, [&](const char *message, size_t length) {
        UnixDiagMessage socket_message;
        memcpy(&socket_message, message, sizeof socket_message);
        if (socket_message.inode != own_inode)
            return false;
        for (size_t offset = sizeof socket_message; offset + sizeof(Attribute) <= length;) {
            Attribute attribute;
            memcpy(&attribute, message + offset, sizeof attribute);
            if (attribute.length < sizeof attribute || offset + attribute.length > length)
                break;
            if (attribute.type == PEER_ATTRIBUTE && attribute.length >= sizeof attribute + sizeof peer)
                memcpy(&peer, message + offset + sizeof attribute, sizeof peer);
            offset += align4(attribute.length);
        }
        return true;
    });
    return peer;
}

}  // namespace

// A dump of the Unix sockets lists only those of the namespace that asks.
bool daemon_in_own_network_namespace(int fd)
{
    int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG_PROTOCOL);
    if (diag < 0)
        return false;
    uint32_t peer = peer_inode(diag, fd);
    bool found = peer != 0 && ask_unix_diag(diag, 0, 0, [&](const char *message, size_t) {
                     UnixDiagMessage socket_message;
                     memcpy(&socket_message, message, sizeof socket_message);
                     return socket_message.inode == peer;
                 });
    close(diag);
    return found;
}

bool bind_client(int fd, char (&client_path)[CLIENT_PATH_CAPACITY])
{
    sockaddr_un client{};
    client.sun_family = AF_UNIX;
    int32_t number = 0;
    if (!ABSTRACT_CLIENT_ONLY && client_directory_keeps_files()) {
        for (int attempt = 0; attempt < BIND_ATTEMPTS && draw_client_number(number); ++attempt) {
            snprintf(client.sun_path, sizeof client.sun_path, CLIENT_PATH_FORMAT, number);
            if (bind(fd, reinterpret_cast<const sockaddr *>(&client), sizeof client) == 0) {
                snprintf(client_path, sizeof client_path, "%s", client.sun_path);
                return true;
            }
            if (errno != EADDRINUSE)
                break;
        }
    }
    client_path[0] = '\0';
    return daemon_in_own_network_namespace(fd)
           && bind(fd, reinterpret_cast<const sockaddr *>(&client), sizeof client.sun_family) == 0;
}

}  // namespace supstat
