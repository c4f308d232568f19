// The exchange with a daemon over its Unix-datagram control socket: one
// client socket per exchange, connected to the daemon and then bound to
// its own address, the requests of one question (requests.cpp), their
// replies, and the release of the socket and its file. status() and its
// kind run it to its end with blocking waits; a query object moves it on
// step by step without ever waiting.
#include "exchange.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {

// The kernel's own rule for interface names. The name becomes part of a
// socket path, so anything that could leave the daemon's directory or be
// cut short is refused before any socket exists. The kernel's white space
// includes 0xA0, and it turns a '%' into a number when it makes a name, so
// no interface keeps one.
bool is_interface_name(const char *name, size_t length)
{
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '\0' || c == '/' || c == ':' || c == '%' || c == ' ' || (c >= '\t' && c <= '\r')
            || static_cast<unsigned char>(c) == 0xA0)
            return false;
    }
    return true;
}

namespace {

// The whole exchange, from its start to the reply, a wait for room in the
// daemon's queue included, ends within this limit.
constexpr long EXCHANGE_LIMIT_MS = 1000;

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

// The owner of the daemon's socket at `daemon_path`; false where it
// cannot be seen.
bool daemon_socket_owner(const char *daemon_path, uid_t &uid, gid_t &gid)
{
    struct stat daemon_socket {};
    if (stat(daemon_path, &daemon_socket) != 0)
        return false;
    uid = daemon_socket.st_uid;
    gid = daemon_socket.st_gid;
    return true;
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

// The time left until the exchange's deadline, negative once it passed.
timespec remaining_time(const Exchange &exchange)
{
    return time_until(exchange.deadline);
}

// Sends the request without waiting; false with errno set when it is not
// in the daemon's queue.
bool try_send(const Exchange &exchange, int flags = MSG_DONTWAIT)
{
    return send(exchange.client.fd, exchange.request, exchange.request_length, flags | MSG_NOSIGNAL) >= 0;
}

// A blocking send or receive with a timeout ends on the kernel's coarse
// timer wheel: up to an eighth of the timeout late, plus a tick (1 to 10
// ms). So each wait first blocks in the send or the receive itself (one
// call, and the kernel wakes one blocked sender per freed slot in the
// daemon's queue, where polling for room would wake every waiting caller
// for each one) while the deadline is far enough ahead that this lateness
// cannot reach it; the rest is the one wait (wait_until), to the
// microsecond. An answer that comes in time therefore costs no extra call.
int coarse_wait_ms(int left_ms)
{
    return left_ms - left_ms / 6 - 25;
}

// Sets how long a blocking send or receive on `fd` may wait.
bool limit_wait(int fd, int option, int ms)
{
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Runs `attempt(flags)` (a send or a receive returning its result) until it
// succeeds or the exchange's deadline passes: blocking with a timeout while
// that is safe, then in the one wait for `events` and without blocking. A
// signal ends no wait and stretches none: the attempt is made again with
// the time that is left. False once the deadline passed or the socket
// failed.
template <typename Attempt>
bool until_deadline(Exchange &exchange, int option, short events, Attempt attempt)
{
    for (;;) {
        int coarse = coarse_wait_ms(remaining_ms(exchange));
        if (coarse <= 0 || !limit_wait(exchange.client.fd, option, coarse))
            break;
        if (attempt(0))
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
    for (;;) {
        if (wait_until(exchange.client.fd, events, exchange.deadline) != Waited::ready)
            return false;
        if (attempt(MSG_DONTWAIT))
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
}

// Waits for room in the daemon's queue until the deadline.
bool send_when_room(Exchange &exchange)
{
    return until_deadline(exchange, SO_SNDTIMEO, POLLOUT, [&](int flags) { return try_send(exchange, flags); });
}

// Receives the reply, waiting until the deadline: true when one came.
bool receive_until_deadline(Exchange &exchange, ReplyBuffer &reply)
{
    return until_deadline(exchange, SO_RCVTIMEO, POLLIN, [&](int flags) {
        ssize_t received = recv(exchange.client.fd, reply, REPLY_CAPACITY, flags);
        if (received < 0)
            return false;
        reply[received] = '\0';
        return true;
    });
}

}  // namespace

int remaining_ms(const Exchange &exchange)
{
    timespec left = remaining_time(exchange);
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
        return 0;
    return static_cast<int>(left.tv_sec * 1000 + (left.tv_nsec + 999999) / 1000000);
}

Setup open_client(const char *ifname, const Daemon &daemon, Client &client, bool reconnects)
{
    client.path[0] = '\0';
    client.daemon_user = 0;
    client.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0)
        return errno == EMFILE || errno == ENFILE ? Setup::out_of_descriptors : Setup::unreachable;

    // Connected before it has an address, the socket can take datagrams
    // from the daemon's socket only: nobody else can queue anything on it,
    // not even in the moment after the bind.
    sockaddr_un address{};
    uid_t uid = 0;
    gid_t gid = 0;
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
    if ((client.path[0] != '\0' || reconnects) && daemon_socket_owner(address.sun_path, uid, gid)) {
        client.daemon_user = uid;
        give_to_daemon_user(client.path, uid, gid);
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
    bool genuine = daemon_socket_owner(address.sun_path, uid, gid)
                   && (uid == 0 || uid == geteuid() || uid == client.daemon_user)
                   && (client.path[0] != '\0' || daemon_in_own_network_namespace(client.fd));
    if (!genuine) {
        isolate_client(client.fd);
        return false;
    }
    give_to_daemon_user(client.path, uid, gid);
    return true;
}

Setup start_exchange(const char *ifname, const Question &question, Exchange &exchange)
{
    exchange.deadline = deadline_after(EXCHANGE_LIMIT_MS);
    exchange.question = &question;
    exchange.request_length = strlen(question.request);
    memcpy(exchange.request, question.request, exchange.request_length);
    exchange.sent = false;
    Setup setup = open_client(ifname, *question.daemon, exchange.client, false);
    if (setup == Setup::ready)
        exchange.sent = try_send(exchange);
    return setup;
}

Progress step_exchange(Exchange &exchange, ReplyBuffer &reply)
{
    if (!exchange.sent) {
        // Past its second the request is not sent late: the daemon has
        // enough to do, and nobody waits for the answer any more.
        if (remaining_ms(exchange) == 0)
            return Progress::unanswered;
        exchange.sent = try_send(exchange);
        if (!exchange.sent) {
            if ((errno == EAGAIN || errno == EINTR) && remaining_ms(exchange) > 0)
                return Progress::waiting;
            return Progress::unanswered;
        }
    }
    ssize_t received = recv(exchange.client.fd, reply, REPLY_CAPACITY, MSG_DONTWAIT);
    if (received >= 0) {
        reply[received] = '\0';
        return Progress::answered;
    }
    if ((errno == EAGAIN || errno == EINTR) && remaining_ms(exchange) > 0)
        return Progress::waiting;
    return Progress::unanswered;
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

namespace {

// The request `next` followed by `token`, tried without waiting.
void ask_next(Exchange &exchange, const char *next, const char *token, size_t token_length)
{
    exchange.request_length = static_cast<size_t>(
        snprintf(exchange.request, sizeof exchange.request, "%s%.*s", next, static_cast<int>(token_length), token));
    exchange.sent = try_send(exchange);
}

}  // namespace

void ask_next_entry(Exchange &exchange, const ListEntry &entry)
{
    ask_next(exchange, exchange.question->list->next, entry.token, entry.token_length);
}

void ask_next_page(Exchange &exchange, const char *token, size_t token_length)
{
    ask_next(exchange, exchange.question->pages->next, token, token_length);
}

void wait_for_exchange(const Exchange &exchange)
{
    wait_until(exchange.client.fd, exchange.sent ? POLLIN : POLLOUT, exchange.deadline);
}

Setup ask(const char *ifname, const Question &question, ReplyBuffer &reply, bool &answered)
{
    reply[0] = '\0';
    answered = false;
    Exchange exchange;
    Setup setup = start_exchange(ifname, question, exchange);
    if (setup != Setup::ready)
        return setup;
    // A request that cannot be sent, or that gets no answer in time, leaves
    // the reply empty and `answered` false: the daemon is there but silent.
    if (!exchange.sent)
        exchange.sent = send_when_room(exchange);
    if (exchange.sent)
        answered = receive_until_deadline(exchange, reply);
    release_client(exchange.client);
    return Setup::ready;
}

}  // namespace supstat
