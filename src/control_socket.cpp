// The STATUS exchange with the daemon over its Unix-datagram control socket:
// one client socket per exchange, connected to the daemon and then bound
// under /tmp, one request, one reply, and the release of the socket and its
// file. status() runs it to its end with blocking waits; a query object
// moves it on step by step without ever waiting.
#include "supstat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

constexpr char CLIENT_PATH_FORMAT[] = "/tmp/wpa_ctrl_%d";
constexpr char DAEMON_DIRECTORY[] = "/var/run/wpa_supplicant";

constexpr char REQUEST[] = "STATUS";
constexpr size_t REQUEST_LENGTH = sizeof REQUEST - 1;

// The whole exchange, from its start to the reply, a wait for room in the
// daemon's queue included, ends within this limit.
constexpr long EXCHANGE_LIMIT_MS = 1000;

// Built with SUPSTAT_ABSTRACT_CLIENT, every exchange binds an address of the
// kernel's choosing and makes no file at all: for callers whose /tmp the
// daemon cannot see (a service's private /tmp) or where the file's owner
// does not matter. It needs the caller in the daemon's network namespace.
#ifndef SUPSTAT_ABSTRACT_CLIENT
#define SUPSTAT_ABSTRACT_CLIENT 0
#endif
constexpr bool ABSTRACT_CLIENT_ONLY = SUPSTAT_ABSTRACT_CLIENT != 0;

// Draws of a new client path after finding the drawn one taken. Eight
// taken paths in a row do not happen by chance (2^32 numbers); past them
// the exchange goes on with an address that needs no file.
constexpr int BIND_ATTEMPTS = 8;

static_assert(sizeof(sockaddr_un::sun_path) == CLIENT_PATH_CAPACITY, "a client path fits sun_path");

timespec deadline_after(long milliseconds)
{
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += milliseconds / 1000;
    end.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    return end;
}

// A client number that no other local user can predict: from the kernel's
// random source, which the module shares with nobody (the C library's
// generator belongs to the caller, and Lua 5.1's math.random draws from
// it). At early boot the kernel's pool may not be ready yet; getrandom
// would then block, /dev/urandom does not. Without either there is no
// number: the caller binds an address of the kernel's choosing instead.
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

// Binds `fd` to a fresh client path under /tmp. A path that is taken, by
// another exchange's live socket or by a file left behind, is never
// removed: another number is drawn instead. Where no path can be had (no
// random number, /tmp full, read-only, not writable or missing), the
// socket is bound to an address in the abstract namespace that the kernel
// picks: no file, so nothing to own or remove, and no number to guess.
bool bind_client(int fd, char (&client_path)[CLIENT_PATH_CAPACITY])
{
    sockaddr_un client{};
    client.sun_family = AF_UNIX;
    int32_t number = 0;
    for (int attempt = 0; !ABSTRACT_CLIENT_ONLY && attempt < BIND_ATTEMPTS && draw_client_number(number);
         ++attempt) {
        snprintf(client.sun_path, sizeof client.sun_path, CLIENT_PATH_FORMAT, number);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&client), sizeof client) == 0) {
            snprintf(client_path, sizeof client_path, "%s", client.sun_path);
            return true;
        }
        if (errno != EADDRINUSE)
            break;
    }
    client_path[0] = '\0';
    return bind(fd, reinterpret_cast<const sockaddr *>(&client), sizeof client.sun_family) == 0;
}

// Connects `fd` to the daemon's socket: DIR/IFNAME, or DIR-IFNAME/IFNAME
// when that cannot be reached (missing, or a stale socket nobody listens
// on, left by a daemon that was killed). Leaves the path that answered in
// `daemon`.
bool connect_daemon(int fd, const char *ifname, sockaddr_un &daemon)
{
    daemon.sun_family = AF_UNIX;
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s/%s", DAEMON_DIRECTORY, ifname);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon) == 0)
        return true;
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s-%s/%s", DAEMON_DIRECTORY, ifname, ifname);
    return connect(fd, reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon) == 0;
}

// The daemon answers by writing to the client file, which it may do only
// if the file is its own: the file goes to the owner and group of the
// daemon's socket. A daemon running as root may write anywhere and one
// running as the caller already owns it, so neither costs a call. Without
// the right to give the file away (a caller that is not root) the group
// alone may still be given, where the caller belongs to it; beyond that
// the results do not matter: the daemon may be able to answer anyway.
void give_to_daemon_user(const char *client_path, const char *daemon_path)
{
    struct stat daemon_socket {};
    if (client_path[0] == '\0' || stat(daemon_path, &daemon_socket) != 0 || daemon_socket.st_uid == 0
        || daemon_socket.st_uid == geteuid())
        return;
    if (lchown(client_path, daemon_socket.st_uid, daemon_socket.st_gid) != 0) {
        if (lchown(client_path, static_cast<uid_t>(-1), daemon_socket.st_gid) != 0) {
        }
    }
}

// Sets how long a blocking send or receive on `fd` may wait: `ms`, at
// least 1 ms (a zero timeout would mean no limit at all).
bool limit_wait(int fd, int option, int ms)
{
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (limit.tv_sec == 0 && limit.tv_usec == 0)
        limit.tv_usec = 1000;
    return setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Sends the request without waiting; false with errno set when it is not
// in the daemon's queue.
bool try_send(int fd)
{
    return send(fd, REQUEST, REQUEST_LENGTH, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

// Waits for room in the daemon's queue in a send that blocks until the
// deadline: the kernel wakes one blocked sender per freed slot, where
// polling for room would wake every waiting caller for each one. A signal
// does not end the wait: the send is tried again with the time that is
// left.
bool send_when_room(Exchange &exchange)
{
    for (;;) {
        int left = remaining_ms(exchange);
        if (left == 0 || !limit_wait(exchange.fd, SO_SNDTIMEO, left))
            return false;
        if (send(exchange.fd, REQUEST, REQUEST_LENGTH, MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
}

// Receives the reply in a receive that blocks until the deadline; a
// signal does not end the wait, nor stretch it.
void receive_until_deadline(Exchange &exchange, ReplyBuffer &reply)
{
    for (;;) {
        int left = remaining_ms(exchange);
        if (left == 0 || !limit_wait(exchange.fd, SO_RCVTIMEO, left))
            return;
        ssize_t received = recv(exchange.fd, reply, REPLY_CAPACITY, 0);
        if (received >= 0) {
            reply[received] = '\0';
            return;
        }
        if (errno != EAGAIN && errno != EINTR)
            return;
    }
}

}  // namespace

int remaining_ms(const Exchange &exchange)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (static_cast<long long>(exchange.deadline.tv_sec) - now.tv_sec) * 1000000000LL
                        + (exchange.deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0)
        return 0;
    return static_cast<int>((left_ns + 999999) / 1000000);
}

bool start_exchange(const char *ifname, Exchange &exchange)
{
    exchange.deadline = deadline_after(EXCHANGE_LIMIT_MS);
    exchange.sent = false;
    exchange.client_path[0] = '\0';
    exchange.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (exchange.fd < 0)
        return false;

    // Connected before it has an address, the socket can take datagrams
    // from the daemon's socket only: nobody else can queue anything on it,
    // not even in the moment after the bind.
    sockaddr_un daemon{};
    if (!connect_daemon(exchange.fd, ifname, daemon) || !bind_client(exchange.fd, exchange.client_path)) {
        close(exchange.fd);
        exchange.fd = -1;
        return false;
    }
    give_to_daemon_user(exchange.client_path, daemon.sun_path);
    exchange.sent = try_send(exchange.fd);
    return true;
}

Progress step_exchange(Exchange &exchange, ReplyBuffer &reply)
{
    if (!exchange.sent) {
        exchange.sent = try_send(exchange.fd);
        if (!exchange.sent) {
            if ((errno == EAGAIN || errno == EINTR) && remaining_ms(exchange) > 0)
                return Progress::waiting;
            return Progress::unanswered;
        }
    }
    ssize_t received = recv(exchange.fd, reply, REPLY_CAPACITY, MSG_DONTWAIT);
    if (received >= 0) {
        reply[received] = '\0';
        return Progress::answered;
    }
    if ((errno == EAGAIN || errno == EINTR) && remaining_ms(exchange) > 0)
        return Progress::waiting;
    return Progress::unanswered;
}

void release_exchange(Exchange &exchange, bool remove_file)
{
    if (exchange.fd >= 0)
        close(exchange.fd);
    exchange.fd = -1;
    if (remove_file && exchange.client_path[0] != '\0')
        unlink(exchange.client_path);
    exchange.client_path[0] = '\0';
}

bool query_status(const char *ifname, ReplyBuffer &reply)
{
    reply[0] = '\0';
    Exchange exchange;
    if (!start_exchange(ifname, exchange))
        return false;
    // A request that cannot be sent, or that gets no answer in time, leaves
    // the reply empty: the daemon is there but did not answer.
    if (!exchange.sent)
        exchange.sent = send_when_room(exchange);
    if (exchange.sent)
        receive_until_deadline(exchange, reply);
    release_exchange(exchange, true);
    return true;
}

}  // namespace supstat
