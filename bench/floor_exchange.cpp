// The floor for status(): the module's own exchange (src/exchange/exchange.cpp,
// linked in), system call for system call, and nothing else: no Lua, no
// decoding. Module and floor make the same system calls by construction.
//
//   floor_exchange CALLS IFNAME
//     Prints the mean nanoseconds per exchange over CALLS exchanges, and
//     the number that got no reply.
//   floor_exchange --sweep CALLS IFNAME
//     A worker of bench/concurrency.lua: waits until its standard input is
//     closed, makes CALLS exchanges, and prints "START END MISSES" (in
//     microseconds of the monotonic clock) and then each exchange's
//     microseconds.
#include "exchange/exchange.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

bool answered(const char *ifname, supstat::ReplyBuffer &reply)
{
    static const supstat::Question &status = *supstat::find_question("status");
    bool answer = false;
    return supstat::ask(ifname, status, reply, answer) == supstat::Setup::ready && answer
           && strstr(reply, "wpa_state=COMPLETED\n") != nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    bool sweep = argc == 4 && strcmp(argv[1], "--sweep") == 0;
    if (argc != 3 && !sweep) {
        fprintf(stderr, "usage: floor_exchange [--sweep] CALLS IFNAME\n");
        return 2;
    }
    unsigned long calls = strtoul(argv[argc - 2], nullptr, 10);
    const char *ifname = argv[argc - 1];
    static supstat::ReplyBuffer reply;
    unsigned long missed = 0;
    if (!sweep) {
        double start = now_ns();
        for (unsigned long i = 0; i < calls; ++i)
            if (!answered(ifname, reply))
                ++missed;
        printf("%.0f %lu\n", (now_ns() - start) / static_cast<double>(calls), missed);
        return 0;
    }

    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    static float times[1 << 20];
    if (calls > sizeof times / sizeof times[0])
        calls = sizeof times / sizeof times[0];
    double start = now_ns();
    for (unsigned long i = 0; i < calls; ++i) {
        double before = now_ns();
        if (!answered(ifname, reply))
            ++missed;
        times[i] = static_cast<float>((now_ns() - before) / 1e3);
    }
    double end = now_ns();
    printf("%.1f %.1f %lu\n", start / 1e3, end / 1e3, missed);
    for (unsigned long i = 0; i < calls; ++i)
        printf("%.1f%c", static_cast<double>(times[i]), i + 1 < calls ? ' ' : '\n');
    return 0;
}
