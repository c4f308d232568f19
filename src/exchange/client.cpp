// The client socket: connected to the daemon's socket before it has an
// address of its own, so that it can take datagrams from that socket
// only, then bound (client_address.cpp), its file given to the daemon's
// user; and connected again to a daemon that came back, under the same
// rules.
#include "exchange/client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

// Connects `fd` to the daemon's socket: DIR/IFNAME, or (for a daemon that
// has that form) DIR-IFNAME/IFNAME when that cannot be reached (missing,
// or a stale socket nobody listens on, left by a daemon that was killed).
// Leaves the path that answered in `address`.
bool connect_daemon(int fd, const char *ifname, const Daemon &daemon, sockaddr_un &address)
{
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", daemon.directory, ifname);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    if (!daemon.per_interface_directory)
        return false;
    snprintf(address.sun_path, sizeof address.sun_path, "%s-%s/%s", daemon.directory, ifname, ifname);
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

// The daemon's socket at `daemon_path`; false where it cannot be seen.
bool look_at_daemon_socket(const char *daemon_path, struct stat &daemon_socket)
{
    return stat(daemon_path, &daemon_socket) == 0;
}

// The owner of the daemon's socket at `daemon_path`; false where it
// cannot be seen.
bool daemon_socket_owner(const char *daemon_path, uid_t &uid, gid_t &gid)
{
    struct stat daemon_socket {};
    if (!look_at_daemon_socket(daemon_path, daemon_socket))
        return false;
    uid = daemon_socket.st_uid;
    gid = daemon_socket.st_gid;
    return true;
}

// Whether a socket owned by `uid` may be taken for the daemon of a client
// made towards `daemon_user`'s: root's, the caller's or that user's, and
// (for a client without a file) one in the caller's network namespace.
bool genuine_daemon(const Client &client, uid_t uid)
{
    return (uid == 0 || uid == geteuid() || uid == client.daemon_user)
           && (client.path[0] != '\0' || daemon_in_own_network_namespace(client.fd));
}

// The daemon answers by writing to the client file, which it may do only
// if the file is its own: the file goes to the owner and group of the
// daemon's socket. A daemon running as root may write anywhere and one
// running as the caller already owns it, so neither costs a call. Without
// the right to give the file away (a caller that is not root) the group
// alone may still be given, where the caller belongs to it; beyond that
// the results do not matter: the daemon may be able to answer anyway.
void give_to_daemon_user(const char *client_path, uid_t uid, gid_t gid)
{
    if (client_path[0] == '\0' || uid == 0 || uid == geteuid())
        return;
    if (lchown(client_path, uid, gid) != 0) {
        if (lchown(client_path, static_cast<uid_t>(-1), gid) != 0) {
        }
    }
}

}  // namespace

void init_client(Client &client)
{
    client.fd = -1;
    client.owner = 0;
    client.daemon_user = 0;
    client.path[0] = '\0';
    client.daemon_path[0] = '\0';
    client.daemon_device = 0;
    client.daemon_inode = 0;
}

Setup open_client(const char *ifname, const Daemon &daemon, Client &client, bool reconnects)
{
    client.path[0] = '\0';
    client.daemon_user = 0;
    client.daemon_path[0] = '\0';
    client.daemon_device = 0;
    client.daemon_inode = 0;
    client.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0)
        return errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;

    // Connected before it has an address, the socket can take datagrams
    // from the daemon's socket only: nobody else can queue anything on it,
    // not even in the moment after the bind.
    sockaddr_un address{};
    if (!connect_daemon(client.fd, ifname, daemon, address) || !bind_client(client.fd, client.path)) {
        close(client.fd);
        client.fd = -1;
        client.path[0] = '\0';
        return Setup::unreachable;
    }
    client.owner = 0;
    // A socket whose owner cannot be seen is taken for root's: the file
    // then stays the caller's, and only root's or the caller's socket is
    // taken for the daemon on a reconnect. Without a file, only a client
    // that will connect again needs to know it.
    struct stat daemon_socket {};
    if ((client.path[0] != '\0' || reconnects) && look_at_daemon_socket(address.sun_path, daemon_socket)) {
        client.daemon_user = daemon_socket.st_uid;
        client.daemon_device = daemon_socket.st_dev;
        client.daemon_inode = daemon_socket.st_ino;
        memcpy(client.daemon_path, address.sun_path, sizeof client.daemon_path);
        give_to_daemon_user(client.path, daemon_socket.st_uid, daemon_socket.st_gid);
    }
    return Setup::ready;
}

void isolate_client(int fd)
{
    sockaddr_un own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) == 0) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&own), length) != 0) {
        }
    }
}

bool reconnect_client(const Client &client, const char *ifname, const Daemon &daemon)
{
    sockaddr_un address{};
    uid_t uid = 0;
    gid_t gid = 0;
    if (!connect_daemon(client.fd, ifname, daemon, address))
        return false;
    // The same rules as when the client was made: an address without a
    // file only towards a socket of the caller's network namespace, and
    // the file only to the daemon's user of then (or root, or the caller).
    // Any other socket at the path is not the daemon's: it is as missing.
    bool genuine = daemon_socket_owner(address.sun_path, uid, gid) && genuine_daemon(client, uid);
    if (!genuine) {
        isolate_client(client.fd);
        return false;
    }
    give_to_daemon_user(client.path, uid, gid);
    return true;
}

bool own_client(const Client &client)
{
    return client.owner == 0 || client.owner == getpid();
}

void release_client(Client &client, bool own)
{
    if (client.fd < 0)
        return;
    close(client.fd);
    client.fd = -1;
    if (client.path[0] != '\0' && (own || own_client(client)))
        unlink(client.path);
    client.path[0] = '\0';
}

bool follow_replaced_daemon(Client &client)
{
    struct stat daemon_socket {};
    if (client.daemon_inode == 0 || !look_at_daemon_socket(client.daemon_path, daemon_socket)
        || (daemon_socket.st_ino == client.daemon_inode && daemon_socket.st_dev == client.daemon_device))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, client.daemon_path, sizeof address.sun_path);
    // Whoever holds the path now is taken for the daemon only as the first
    // one was: another's socket leaves the client as it was. Only a client
    // with a file follows (one without needs the connected socket's
    // network namespace told, which the reconnect of a monitor asks).
    if (client.path[0] == '\0' || !S_ISSOCK(daemon_socket.st_mode) || !genuine_daemon(client, daemon_socket.st_uid)
        || connect(client.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return false;
    client.daemon_device = daemon_socket.st_dev;
    client.daemon_inode = daemon_socket.st_ino;
    give_to_daemon_user(client.path, daemon_socket.st_uid, daemon_socket.st_gid);
    return true;
}

ssize_t receive_datagram(int fd, ReplyBuffer &datagram, pid_t &sender, bool &cut)
{
    iovec part{datagram, REPLY_CAPACITY};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)];
    } control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    sender = 0;
    ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0)
        return received;
    datagram[received] = '\0';
    cut = (message.msg_flags & MSG_TRUNC) != 0;
    // Each control message in turn (musl's CMSG_NXTHDR does not build
    // warning-free).
    size_t length = message.msg_controllen;
    for (size_t at = 0; at + sizeof(cmsghdr) <= length;) {
        cmsghdr header{};
        memcpy(&header, control.bytes + at, sizeof header);
        if (header.cmsg_len < CMSG_LEN(0) || header.cmsg_len > length - at)
            break;
        const char *data = control.bytes + at + CMSG_LEN(0);
        size_t data_length = header.cmsg_len - CMSG_LEN(0);
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS && data_length >= sizeof(ucred)) {
            ucred credentials{};
            memcpy(&credentials, data, sizeof credentials);
            sender = credentials.pid;
        } else if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
            for (size_t i = 0; i + sizeof(int) <= data_length; i += sizeof(int)) {
                int passed;
                memcpy(&passed, data + i, sizeof passed);
                close(passed);
            }
        }
        at += CMSG_ALIGN(header.cmsg_len);
    }
    return received;
}

}  // namespace supstat
