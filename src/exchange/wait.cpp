// Deadlines, and the one wait.
#include "exchange/wait.h"

#include <errno.h>
#include <poll.h>

namespace supstat {
namespace {

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

// The kernel lets a poll end late by a share of its timeout (a thousandth,
// five for a niced task, at most 100 ms) so that it can batch wake-ups. So
// a long wait stops short of its deadline by a 128th of what is left, more
// than that share, and the rest is waited in a last stretch of at most
// this length, whose slack is some microseconds: every wait ends on time,
// niced or not.
constexpr timespec LAST_STRETCH = {0, 10000000L};

timespec (*given_clock)() = nullptr;

bool longer(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

timespec minus(timespec a, const timespec &b)
{
    a.tv_sec -= b.tv_sec;
    a.tv_nsec -= b.tv_nsec;
    if (a.tv_nsec < 0) {
        a.tv_sec -= 1;
        a.tv_nsec += 1000000000L;
    }
    return a;
}

// What the next poll of a wait with `left` to go waits: all of it within
// the last stretch, and short of the deadline by a 128th of it (at least
// the last stretch) before. Only divisions by a power of two: no 64-bit
// division routine on 32-bit targets.
timespec next_stretch(const timespec &left)
{
    long long rest = left.tv_sec % 128 * NANOSECONDS_PER_SECOND + left.tv_nsec;
    timespec margin = left;
    margin.tv_sec /= 128;
    margin.tv_nsec = static_cast<long>(rest / 128);
    if (!longer(margin, LAST_STRETCH))
        margin = LAST_STRETCH;
    return longer(left, margin) ? minus(left, margin) : left;
}

}  // namespace

timespec now()
{
    if (given_clock != nullptr)
        return given_clock();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void use_clock(timespec (*clock)())
{
    given_clock = clock;
}

timespec deadline_in(double seconds)
{
    timespec end = now();
    auto whole = static_cast<time_t>(seconds);
    end.tv_sec += whole;
    end.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    return end;
}

const timespec &earlier(const timespec &a, const timespec &b)
{
    return longer(b, a) ? a : b;
}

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
    pollfd ready{fd, events, 0};
    return wait_any(&ready, 1, deadline);
}

Waited wait_any(pollfd *fds, size_t count, const timespec &deadline)
{
    for (;;) {
        timespec left = time_until(deadline);
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
            return Waited::deadline;
        timespec stretch = next_stretch(left);
        int result = ppoll(fds, count, &stretch, nullptr);
        if (result > 0)
            return Waited::ready;
        if (result < 0 && errno != EINTR)
            return Waited::failed;
    }
}

}  // namespace supstat
