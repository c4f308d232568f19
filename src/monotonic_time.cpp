// Deadlines on CLOCK_MONOTONIC, which no change of the wall clock moves:
// the exchange's second and the monitor's steps.
#include "supstat.h"

namespace supstat {
namespace {

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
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
    return left.tv_sec * 1000000000LL + left.tv_nsec;
}

}  // namespace supstat
