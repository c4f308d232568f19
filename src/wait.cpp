// Deadlines on CLOCK_MONOTONIC, which no change of the wall clock moves,
// and the one wait for a descriptor until a deadline: the exchange's
// second, the station list and the monitor's steps all wait here.
#include "supstat.h"

#include <errno.h>
#include <poll.h>

namespace supstat {
namespace {

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

// The kernel lets a poll end late by a share of its timeout (a thousandth,
// five for a niced task, at most 100 ms) so that it can batch wake-ups. So
// a long wait stops short of its deadline by more than that share and the
// rest is waited in a last stretch of at most this length, whose slack is
// some microseconds: every wait ends on time, niced or not.
constexpr long long LAST_STRETCH_NS = 10000000LL;

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The fields' own types, whatever the C library makes them (time_t is 32
// or 64 bits on 32-bit systems).
template <typename Seconds, typename Nanoseconds>
void set_from_nanoseconds(Seconds &seconds, Nanoseconds &fraction, long long nanoseconds)
{
    seconds = static_cast<Seconds>(nanoseconds / NANOSECONDS_PER_SECOND);
    fraction = static_cast<Nanoseconds>(nanoseconds % NANOSECONDS_PER_SECOND);
}

timespec from_nanoseconds(long long nanoseconds)
{
    timespec t{};
    set_from_nanoseconds(t.tv_sec, t.tv_nsec, nanoseconds);
    return t;
}

}  // namespace

timespec deadline_after(long milliseconds)
{
    timespec end = now();
    end.tv_sec += milliseconds / 1000;
    end.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    return end;
}

timespec time_until(const timespec &deadline)
{
    timespec t = now();
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000L;
    }
    return left;
}

long long nanoseconds_until(const timespec &deadline)
{
    timespec left = time_until(deadline);
    return left.tv_sec * NANOSECONDS_PER_SECOND + left.tv_nsec;
}

Waited wait_until(int fd, short events, const timespec &deadline)
{
    for (;;) {
        long long left = nanoseconds_until(deadline);
        if (left <= 0)
            return Waited::deadline;
        long long margin = left / 128 > LAST_STRETCH_NS ? left / 128 : LAST_STRETCH_NS;
        timespec stretch = from_nanoseconds(left > margin ? left - margin : left);
        pollfd ready{fd, events, 0};
        int result = ppoll(&ready, 1, &stretch, nullptr);
        if (result > 0)
            return Waited::ready;
        if (result < 0 && errno != EINTR)
            return Waited::failed;
    }
}

}  // namespace supstat
