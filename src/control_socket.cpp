// The STATUS exchange with the daemon over its Unix-datagram control socket:
// one client socket per call, connected to the daemon and then bound under
// /tmp, one request, one reply, and the release of the socket and its file
// before the call returns.
#include "supstat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace supstat {
namespace {

constexpr char CLIENT_PATH_FORMAT[] = "/tmp/wpa_ctrl_%d";
constexpr char DAEMON_DIRECTORY[] = "/var/run/wpa_supplicant";

// The daemon may run unprivileged; it can answer only a client socket file
// that it is allowed to write to.
constexpr uid_t CLIENT_SOCKET_OWNER = 101;
constexpr gid_t CLIENT_SOCKET_GROUP = 101;

constexpr char REQUEST[] = "STATUS";
constexpr size_t REQUEST_LENGTH = sizeof REQUEST - 1;

// The whole exchange, a wait for room in the daemon's queue included,
// ends within this limit.
constexpr long EXCHANGE_LIMIT_MS = 1000;

// Draws of a new client path after finding the drawn one taken.
constexpr int BIND_ATTEMPTS = 8;

struct Deadline {
    timespec end;
};

Deadline deadline_after(long milliseconds)
{
    Deadline deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline.end);
    deadline.end.tv_sec += milliseconds / 1000;
    deadline.end.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (deadline.end.tv_nsec >= 1000000000L) {
        deadline.end.tv_sec += 1;
        deadline.end.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Milliseconds left until the deadline, rounded up so that a wait never
// ends before it; 0 once it has passed.
int remaining_ms(const Deadline &deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (static_cast<long long>(deadline.end.tv_sec) - now.tv_sec) * 1000000000LL
                        + (deadline.end.tv_nsec - now.tv_nsec);
    if (left_ns <= 0)
        return 0;
    return static_cast<int>((left_ns + 999999) / 1000000);
}

// Waits until `events` are ready on `fd` or the deadline passes. A signal
// does not end the wait: it goes on for the time that is left.
bool wait_ready(int fd, short events, const Deadline &deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A client number that no other local user can predict: from the kernel's
// random source, which the module shares with nobody (the C library's
// generator belongs to the caller, and Lua 5.1's math.random draws from
// it). At early boot the kernel's pool may not be ready yet; getrandom
// would then block, /dev/urandom does not.
int32_t draw_client_number()
{
    uint32_t number = 0;
    if (getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number))
        return static_cast<int32_t>(number);
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, &number, sizeof number);
        close(fd);
        if (got == static_cast<ssize_t>(sizeof number))
            return static_cast<int32_t>(number);
    }
    // No random source at all: still a number that differs between
    // processes and between calls, so that the call can go on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    number = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) * 0x9e3779b1U);
    return static_cast<int32_t>(number);
}

// Binds `fd` to a fresh client path. A path that is taken, by another
// call's live socket or by a file left behind, is never removed: another
// number is drawn instead.
bool bind_client(int fd, sockaddr_un &client)
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        snprintf(client.sun_path, sizeof client.sun_path, CLIENT_PATH_FORMAT,
                 draw_client_number());
        if (bind(fd, reinterpret_cast<const sockaddr *>(&client), sizeof client) == 0)
            return true;
        if (errno != EADDRINUSE)
            return false;
    }
    return false;
}

// The daemon's socket is DIR/IFNAME, or DIR-IFNAME/IFNAME when the first
// does not exist.
void form_daemon_address(const char *ifname, sockaddr_un &daemon)
{
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s/%s", DAEMON_DIRECTORY, ifname);
    if (access(daemon.sun_path, F_OK) != 0)
        snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s-%s/%s", DAEMON_DIRECTORY, ifname,
                 ifname);
}

// Best effort: without the right to change owners the daemon may still
// be able to answer, so the results do not matter. The group goes first
// and on its own: a caller that is not root but belongs to group 101 may
// give the file to that group, though not to user 101, and one call
// changing both would fail as a whole and change neither.
void give_to_daemon_user(const char *path)
{
    if (lchown(path, static_cast<uid_t>(-1), CLIENT_SOCKET_GROUP) != 0) {
    }
    if (lchown(path, CLIENT_SOCKET_OWNER, CLIENT_SOCKET_GROUP) != 0) {
    }
}

// Sets how long a blocking send on `fd` may wait: `ms`, at least 1 ms
// (a zero timeout would mean no limit at all).
bool limit_send_wait(int fd, int ms)
{
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (limit.tv_sec == 0 && limit.tv_usec == 0)
        limit.tv_usec = 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Sends the request. When the daemon's receive queue is full, waits for
// room in a send that blocks until the deadline: the kernel wakes one
// blocked sender per freed slot, where polling for room would wake every
// waiting caller for each one. A signal does not end the wait: the send is
// tried again with the time that is left.
bool send_request(int fd, const Deadline &deadline)
{
    if (send(fd, REQUEST, REQUEST_LENGTH, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        return true;
    if (errno != EAGAIN && errno != EINTR)
        return false;
    for (;;) {
        int left = remaining_ms(deadline);
        if (left == 0 || !limit_send_wait(fd, left))
            return false;
        if (send(fd, REQUEST, REQUEST_LENGTH, MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
}

void release_client(int fd, const sockaddr_un &client)
{
    close(fd);
    unlink(client.sun_path);
}

}  // namespace

bool query_status(const char *ifname, char (&reply)[REPLY_CAPACITY + 1])
{
    reply[0] = '\0';

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    sockaddr_un client{};
    client.sun_family = AF_UNIX;
    sockaddr_un daemon{};
    daemon.sun_family = AF_UNIX;
    form_daemon_address(ifname, daemon);

    // Connected before it has an address, the socket can take datagrams
    // from the daemon's socket only: nobody else can queue anything on it,
    // not even in the moment after the bind.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon) != 0) {
        close(fd);
        return false;
    }
    if (!bind_client(fd, client)) {
        close(fd);
        return false;
    }
    give_to_daemon_user(client.sun_path);

    // A request that cannot be sent, or that gets no answer in time, leaves
    // the reply empty: the daemon is there but did not answer.
    Deadline deadline = deadline_after(EXCHANGE_LIMIT_MS);
    if (send_request(fd, deadline) && wait_ready(fd, POLLIN, deadline)) {
        ssize_t received = recv(fd, reply, REPLY_CAPACITY, MSG_DONTWAIT);
        if (received > 0)
            reply[received] = '\0';
    }

    release_client(fd, client);
    return true;
}

}  // namespace supstat
