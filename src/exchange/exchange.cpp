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

void ask_next(Exchange &exchange, const char *next, const char *token, size_t token_length)
{
    exchange.request_length = static_cast<size_t>(
        snprintf(exchange.request, sizeof exchange.request, "%s%.*s", next, static_cast<int>(token_length), token));
    exchange.sent = try_send(exchange);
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
