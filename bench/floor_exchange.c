/* The floor for status(): the same exchange with the daemon, system call
 * for system call, and nothing else (no Lua, no decoding).
 *
 *   floor_exchange CALLS IFNAME
 *     Prints the mean nanoseconds per exchange over CALLS exchanges, and
 *     the number that got no reply.
 *   floor_exchange --sweep CALLS IFNAME
 *     A worker of bench/concurrency.lua: waits until its standard input is
 *     closed, makes CALLS exchanges, and prints "START END MISSES" (in
 *     microseconds of the monotonic clock) and then each exchange's
 *     microseconds. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static int left_ms(double deadline)
{
    double left = deadline - now_ns();
    return left <= 0 ? 0 : (int)((left + 999999) / 1e6);
}

/* A non-blocking try, then sends that block for the time that is left. */
static int send_request(int fd, double deadline)
{
    if (send(fd, "STATUS", 6, MSG_DONTWAIT | MSG_NOSIGNAL) == 6)
        return 0;
    while (errno == EAGAIN || errno == EINTR) {
        int ms = left_ms(deadline);
        if (ms == 0)
            return -1;
        struct timeval limit = {.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return -1;
        if (send(fd, "STATUS", 6, MSG_NOSIGNAL) == 6)
            return 0;
    }
    return -1;
}

/* One exchange: 0 when a reply came. */
static int exchange(const char *ifname, unsigned counter, char *reply, size_t capacity)
{
    struct sockaddr_un client = {.sun_family = AF_UNIX};
    struct sockaddr_un daemon = {.sun_family = AF_UNIX};
    int answered = -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "/var/run/wpa_supplicant/%s", ifname);
    if (access(daemon.sun_path, F_OK) != 0)
        snprintf(daemon.sun_path, sizeof daemon.sun_path, "/var/run/wpa_supplicant-%s/%s", ifname,
                 ifname);
    if (connect(fd, (struct sockaddr *)&daemon, sizeof daemon) != 0) {
        close(fd);
        return -1;
    }
    int number = 0;
    if (getrandom(&number, sizeof number, GRND_NONBLOCK) != (ssize_t)sizeof number)
        number = (int)(((unsigned)getpid() << 16) ^ counter);
    snprintf(client.sun_path, sizeof client.sun_path, "/tmp/wpa_ctrl_%d", number);
    if (bind(fd, (struct sockaddr *)&client, sizeof client) != 0) {
        close(fd);
        return -1;
    }
    if (lchown(client.sun_path, (uid_t)-1, 101) != 0) {
    }
    if (lchown(client.sun_path, 101, 101) != 0) {
    }
    double deadline = now_ns() + 1e9;
    if (send_request(fd, deadline) == 0) {
        struct pollfd entry = {.fd = fd, .events = POLLIN};
        if (poll(&entry, 1, left_ms(deadline)) == 1) {
            ssize_t received = recv(fd, reply, capacity - 1, MSG_DONTWAIT);
            if (received > 0) {
                reply[received] = '\0';
                answered = 0;
            }
        }
    }
    close(fd);
    unlink(client.sun_path);
    return answered;
}

int main(int argc, char **argv)
{
    int sweep = argc == 4 && strcmp(argv[1], "--sweep") == 0;
    if (argc != 3 && !sweep) {
        fprintf(stderr, "usage: floor_exchange [--sweep] CALLS IFNAME\n");
        return 2;
    }
    unsigned calls = (unsigned)strtoul(argv[argc - 2], NULL, 10);
    const char *ifname = argv[argc - 1];
    static char reply[4097];
    unsigned missed = 0;
    if (!sweep) {
        double start = now_ns();
        for (unsigned i = 0; i < calls; ++i)
            if (exchange(ifname, i, reply, sizeof reply) != 0)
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
        if (exchange(ifname, i, reply, sizeof reply) != 0 || strstr(reply, "wpa_state=COMPLETED\n") == NULL)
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
