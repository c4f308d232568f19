// The exchange of a question: its request, its waits within the second,
// its reply, and the release of its client.
#include "exchange/exchange.h"

#include "exchange/wait.h"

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

namespace {

// The whole exchange, from its start to the reply, a wait for room in the
// daemon's queue included, ends within this limit.
constexpr long EXCHANGE_LIMIT_MS = 1000;

// Milliseconds until `until`, rounded up; 0 once it has passed.
int ms_until(const timespec &until)
{
    timespec left = time_until(until);
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
        return 0;
    return static_cast<int>(left.tv_sec * 1000 + (left.tv_nsec + 999999) / 1000000);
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
// succeeds or `until` passes: blocking with a timeout while that is safe,
// then in the one wait for `events` and without blocking. A signal ends no
// wait and stretches none: the attempt is made again with the time that
// is left. False once `until` passed or the socket failed.
template <typename Attempt>
bool attempt_until(Exchange &exchange, const timespec &until, int option, short events, Attempt attempt)
{
    for (;;) {
        int coarse = coarse_wait_ms(ms_until(until));
        if (coarse <= 0 || !limit_wait(exchange.client.fd, option, coarse))
            break;
        if (attempt(0))
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
    for (;;) {
        if (wait_until(exchange.client.fd, events, until) != Waited::ready)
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
    return attempt_until(exchange, exchange.deadline, SO_SNDTIMEO, POLLOUT,
                         [&](int flags) { return try_send(exchange, flags); });
}

// Receives the reply, waiting until `until`: true when one came.
bool receive_until(Exchange &exchange, const timespec &until, ReplyBuffer &reply)
{
    return attempt_until(exchange, until, SO_RCVTIMEO, POLLIN, [&](int flags) {
        ssize_t received = recv(exchange.client.fd, reply, REPLY_CAPACITY, flags);
        if (received < 0)
            return false;
        reply[received] = '\0';
        return true;
    });
}

// Where a look at the daemon's socket is due: the next is set, and where
// the daemon replaced its socket (which lost the request), the client is
// connected to the new one and the request sent there, once an exchange.
// True where it was asked again.
bool look_at_daemon(Exchange &exchange)
{
    if (nanoseconds_until(exchange.next_look) > 0)
        return false;
    exchange.next_look = deadline_after(LOOK_AT_DAEMON_MS);
    if (exchange.asked_again || !follow_replaced_daemon(exchange.client))
        return false;
    exchange.asked_again = true;
    exchange.sent = try_send(exchange);
    return true;
}

}  // namespace

int remaining_ms(const Exchange &exchange)
{
    return ms_until(exchange.deadline);
}

const timespec &step_due(const Exchange &exchange)
{
    return earlier(exchange.next_look, exchange.deadline);
}

int step_due_ms(const Exchange &exchange)
{
    return ms_until(step_due(exchange));
}

Setup start_exchange(const char *ifname, const Question &question, Exchange &exchange)
{
    exchange.deadline = deadline_after(EXCHANGE_LIMIT_MS);
    exchange.next_look = deadline_after(LOOK_AT_DAEMON_MS);
    exchange.asked_again = false;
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
            // A socket closed under the request: its successor may be there.
            if (errno == ECONNREFUSED && remaining_ms(exchange) > 0) {
                exchange.next_look = now();
                if (look_at_daemon(exchange))
                    return Progress::waiting;
            }
            return Progress::unanswered;
        }
    }
    ssize_t received = recv(exchange.client.fd, reply, REPLY_CAPACITY, MSG_DONTWAIT);
    if (received >= 0) {
        reply[received] = '\0';
        return Progress::answered;
    }
    if ((errno == EAGAIN || errno == EINTR) && remaining_ms(exchange) > 0) {
        look_at_daemon(exchange);
        return Progress::waiting;
    }
    return Progress::unanswered;
}

void ask_next(Exchange &exchange, const char *next, const char *token, size_t token_length)
{
    exchange.request_length = static_cast<size_t>(
        snprintf(exchange.request, sizeof exchange.request, "%s%.*s", next, static_cast<int>(token_length), token));
    exchange.next_look = deadline_after(LOOK_AT_DAEMON_MS);
    exchange.sent = try_send(exchange);
}

void wait_for_exchange(const Exchange &exchange)
{
    wait_until(exchange.client.fd, exchange.sent ? POLLIN : POLLOUT, step_due(exchange));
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
    // The answer is waited for in looks: where one finds the daemon's
    // socket replaced, the request is asked again there.
    for (;;) {
        if (!exchange.sent)
            exchange.sent = send_when_room(exchange);
        if (exchange.sent) {
            answered = receive_until(exchange, step_due(exchange), reply);
            if (answered || remaining_ms(exchange) == 0)
                break;
        } else {
            // No room until the deadline, or a socket closed under the
            // request: its successor may be there.
            if (remaining_ms(exchange) == 0)
                break;
            exchange.next_look = now();
        }
        if (!look_at_daemon(exchange) && !exchange.sent)
            break;
    }
    release_client(exchange.client);
    return Setup::ready;
}

}  // namespace supstat
