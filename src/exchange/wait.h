// Deadlines on CLOCK_MONOTONIC, which no change of the wall clock moves,
// and the one wait for a descriptor until a deadline (wait.cpp): the
// exchange's second, a list's and a monitor's steps all wait here.
#ifndef SUPSTAT_EXCHANGE_WAIT_H
#define SUPSTAT_EXCHANGE_WAIT_H

#include <poll.h>
#include <stddef.h>
#include <time.h>

namespace supstat {

// The clock every deadline is on: CLOCK_MONOTONIC, or the one given to
// use_clock.
timespec now();

// Puts `clock` in the place of CLOCK_MONOTONIC (the unit tests' own clock,
// which they move by hand); nullptr puts the system's back.
void use_clock(timespec (*clock)());

// The deadline `milliseconds` from now.
timespec deadline_after(long milliseconds);

// The time left until `deadline` (negative once it has passed).
timespec time_until(const timespec &deadline);

// The time left until `deadline` in nanoseconds (negative once it has
// passed).
long long nanoseconds_until(const timespec &deadline);

// The deadline `seconds` from now (0 or more, a fraction included).
timespec deadline_in(double seconds);

// Whichever of two deadlines comes first.
const timespec &earlier(const timespec &a, const timespec &b);

// How a wait ended.
enum class Waited { ready, deadline, failed };

// The one wait: until `fd` is ready for `events` or `deadline` passes,
// ending within microseconds of it, niced too; signals neither end the
// wait nor stretch it.
Waited wait_until(int fd, short events, const timespec &deadline);

// The same for several descriptors: until one of `fds` is ready for its
// events (its revents say which) or `deadline` passes.
Waited wait_any(pollfd *fds, size_t count, const timespec &deadline);

}  // namespace supstat

#endif
