/* monitor_floor SOCKET SECONDS N: the floor for many monitors, a bare C
 * epoll loop over N client sockets of its own, each connected to the
 * daemon's control socket at SOCKET, bound to an abstract address and
 * attached (ATTACH), reading every datagram for SECONDS. Prints one line:
 * "events=E fewest=F most=M spread_median_ms=A spread_max_ms=B", where
 * E is all events read, F and M the fewest and most one socket read, and
 * the spread of an event is the time from the first socket's reading it
 * to the last one's (the delay of the last reader), the k-th event of
 * every socket taken to be one event. Run by bench/monitors_at_scale.lua. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_EVENTS 200000

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: monitor_floor SOCKET SECONDS N\n");
        return 2;
    }
    double seconds = atof(argv[2]);
    int n = atoi(argv[3]);
    int *fds = calloc((size_t)n, sizeof *fds);
    long *counts = calloc((size_t)n, sizeof *counts);
    double *first = malloc(MAX_EVENTS * sizeof *first), *last = malloc(MAX_EVENTS * sizeof *last);
    int epoll = epoll_create1(0);
    struct sockaddr_un daemon = {.sun_family = AF_UNIX};
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s", argv[1]);
    for (int i = 0; i < n; ++i) {
        fds[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un own = {.sun_family = AF_UNIX};
        if (fds[i] < 0 || connect(fds[i], (struct sockaddr *)&daemon, sizeof daemon) != 0
            || bind(fds[i], (struct sockaddr *)&own, sizeof(sa_family_t)) != 0) {
            perror("socket");
            return 1;
        }
        struct epoll_event item = {.events = EPOLLIN, .data.u32 = (unsigned)i};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &item);
        if (send(fds[i], "ATTACH", 6, 0) != 6)
            perror("send");
    }
    double end = now_ms() + seconds * 1e3;
    long events = 0;
    char datagram[4097];
    for (double t = now_ms(); t < end; t = now_ms()) {
        struct epoll_event ready[256];
        int count = epoll_wait(epoll, ready, 256, (int)(end - t) + 1);
        for (int k = 0; k < count; ++k) {
            int i = (int)ready[k].data.u32;
            ssize_t got;
            while ((got = recv(fds[i], datagram, sizeof datagram - 1, 0)) >= 0) {
                if (got == 0 || datagram[0] != '<')
                    continue;
                long index = counts[i]++;
                ++events;
                if (index < MAX_EVENTS) {
                    double at = now_ms();
                    if (last[index] == 0)
                        first[index] = at;
                    last[index] = at;
                }
            }
        }
    }
    long fewest = n > 0 ? counts[0] : 0, most = 0;
    for (int i = 0; i < n; ++i) {
        if (counts[i] < fewest)
            fewest = counts[i];
        if (counts[i] > most)
            most = counts[i];
        send(fds[i], "DETACH", 6, MSG_DONTWAIT);
    }
    long spread_count = most < MAX_EVENTS ? most : MAX_EVENTS;
    double *spread = malloc((size_t)(spread_count + 1) * sizeof *spread);
    for (long k = 0; k < spread_count; ++k)
        spread[k] = last[k] - first[k];
    qsort(spread, (size_t)spread_count, sizeof *spread, compare);
    printf("events=%ld fewest=%ld most=%ld spread_median_ms=%.3f spread_max_ms=%.3f\n", events, fewest, most,
           spread_count > 0 ? spread[spread_count / 2] : 0.0, spread_count > 0 ? spread[spread_count - 1] : 0.0);
    return 0;
}
