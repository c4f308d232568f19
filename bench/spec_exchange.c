/* The exchange as first designed (bench/first_design_exchange.h), as a
 * program with no Lua at all. status() is measured against it.
 *
 *   spec_exchange [--sweep] CALLS IFNAME
 *     As floor_exchange: the mean nanoseconds per exchange and the misses,
 *     or with --sweep a worker of bench/concurrency.lua. */
#define _GNU_SOURCE
#include "first_design_exchange.h"

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv)
{
    int sweep = argc == 4 && strcmp(argv[1], "--sweep") == 0;
    if (argc != 3 && !sweep) {
        fprintf(stderr, "usage: spec_exchange [--sweep] CALLS IFNAME\n");
        return 2;
    }
    unsigned calls = (unsigned)strtoul(argv[argc - 2], NULL, 10);
    const char *ifname = argv[argc - 1];
    static char reply[4097];
    unsigned missed = 0;
    if (!sweep) {
        double start = now_ns();
        for (unsigned i = 0; i < calls; ++i)
            if (first_design_exchange(ifname, reply, 1024) != 0)
                ++missed;
        double took = now_ns() - start;
        printf("%.0f %u\n", took / calls, missed);
        return 0;
    }

    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    float *times = calloc(calls, sizeof *times);
    if (times == NULL)
        return 1;
    double start = now_ns();
    for (unsigned i = 0; i < calls; ++i) {
        double before = now_ns();
        if (first_design_exchange(ifname, reply, 1024) != 0 || strstr(reply, "wpa_state=COMPLETED\n") == NULL)
            ++missed;
        times[i] = (float)((now_ns() - before) / 1e3);
    }
    double end = now_ns();
    printf("%.1f %.1f %u\n", start / 1e3, end / 1e3, missed);
    for (unsigned i = 0; i < calls; ++i)
        printf("%.1f%c", times[i], i + 1 < calls ? ' ' : '\n');
    free(times);
    return 0;
}
