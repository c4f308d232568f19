/* The exchange as first designed, as a program with no Lua at all, which
 * status() is measured against: a client number from time() + rand(), an
 * existence test of the daemon path, the socket bound under /tmp before
 * it is connected, the file given to user and group 101 in two calls, one
 * request, select() for the reply, one receive of at most 1023 bytes,
 * close and unlink.
 *
 *   spec_exchange [--sweep] CALLS IFNAME
 *     As floor_exchange: the mean nanoseconds per exchange and the misses,
 *     or with --sweep a worker of bench/concurrency.lua. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* One exchange: 0 when a reply came. */
static int first_design_exchange(const char *ifname, char *reply, size_t capacity)
{
    fd_set readable;
    struct sockaddr_un client, daemon;
    struct timeval limit = {1, 0};
    FD_ZERO(&readable);
    memset(&client, 0, sizeof client);
    memset(&daemon, 0, sizeof daemon);
    memset(reply, 0, capacity);
    client.sun_family = daemon.sun_family = AF_UNIX;
    int number = (int)((unsigned)time(NULL) + (unsigned)rand());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    snprintf(client.sun_path, sizeof client.sun_path, "/tmp/wpa_ctrl_%d", number);
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s/%s", "/var/run/wpa_supplicant", ifname);
    if (access(daemon.sun_path, F_OK) != 0)
        snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s-%s/%s", "/var/run/wpa_supplicant", ifname, ifname);
    if (bind(fd, (struct sockaddr *)&client, sizeof client) != 0) {
        close(fd);
        return -1;
    }
    if (lchown(client.sun_path, (uid_t)-1, 101) != 0) {
    }
    if (lchown(client.sun_path, 101, 101) != 0) {
    }
    int answered = -1;
    if (connect(fd, (struct sockaddr *)&daemon, sizeof daemon) == 0) {
        FD_SET(fd, &readable);
        if (send(fd, "STATUS", 6, 0) < 0) {
        }
        if (select(fd + 1, &readable, NULL, NULL, &limit) > 0) {
            if (recv(fd, reply, capacity < 1024 ? capacity - 1 : 1023, 0) > 0)
                answered = 0;
        }
    }
    close(fd);
    unlink(client.sun_path);
    return answered;
}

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
