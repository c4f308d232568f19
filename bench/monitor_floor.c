/* monitor_floor SOCKET SECONDS N: the floor for many monitors, a bare C
 * epoll loop over N client sockets of its own, each connected to the
 * daemon's control socket at SOCKET, bound to an abstract address and
 * attached (ATTACH, its OK read before the next socket is made), reading
 * every datagram for SECONDS. Prints one line:
 * "events=E fewest=F most=M spread_median_ms=A spread_max_ms=B", where
 * E is all events read, F and M the fewest and most one socket read, and
 * the spread of an event is the time from the first socket's reading it
 * to the last one's (the delay of the last reader), over the networks'
 * CTRL-EVENT-NETWORK-ADDED and -REMOVED: reads of one text within 80 ms
 * of its first are one event (the rounds are 100 ms apart). Run by bench/monitors_at_scale.lua. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The events, by their text and round: when the first and the last
 * socket read each. */
#define MAX_TOLD 4096
static char told_text[MAX_TOLD][64];
static double told_first[MAX_TOLD], told_last[MAX_TOLD];
static size_t told_count = 0;

static void note_read(const char *text, double at)
{
    if (strstr(text, "CTRL-EVENT-NETWORK-") == NULL)
        return;
    for (size_t k = told_count; k-- > 0;) {
        if (strncmp(told_text[k], text, sizeof told_text[k] - 1) == 0) {
            if (at - told_first[k] < 80) {
                told_last[k] = at;
                return;
            }
            break;
        }
    }
    if (told_count == MAX_TOLD)
        return;
    snprintf(told_text[told_count], sizeof told_text[told_count], "%.63s", text);
    told_first[told_count] = told_last[told_count] = at;
    ++told_count;
}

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
    int epoll = epoll_create1(0);
    struct sockaddr_un daemon = {.sun_family = AF_UNIX};
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s", argv[1]);
    for (int i = 0; i < n; ++i) {
        fds[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un own = {.sun_family = AF_UNIX};
        if (fds[i] < 0 || connect(fds[i], (struct sockaddr *)&daemon, sizeof daemon) != 0
            || bind(fds[i], (struct sockaddr *)&own, sizeof(sa_family_t)) != 0) {
            perror("socket");
            return 1;
        }
        struct epoll_event item = {.events = EPOLLIN, .data.u32 = (unsigned)i};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &item);
        /* Each attached before the next, its OK read: what waits unread
         * for its clients fills the daemon's one send buffer. */
        struct timeval second = {.tv_sec = 1};
        setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        char ok[16];
        /* A daemon whose queue is full is given a second. */
        int tries = 0;
        while (send(fds[i], "ATTACH", 6, MSG_DONTWAIT) != 6 && errno == EAGAIN && ++tries < 1000)
            usleep(1000);
        if (tries == 1000 || recv(fds[i], ok, sizeof ok, 0) != 3) {
            perror("ATTACH");
            return 1;
        }
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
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
                ++counts[i];
                ++events;
                datagram[got] = '\0';
                note_read(datagram, now_ms());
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
    size_t spread_count = told_count;
    double *spread = malloc((spread_count + 1) * sizeof *spread);
    for (size_t k = 0; k < spread_count; ++k)
        spread[k] = told_last[k] - told_first[k];
    qsort(spread, spread_count, sizeof *spread, compare);
    printf("events=%ld fewest=%ld most=%ld spread_median_ms=%.3f spread_max_ms=%.3f\n", events, fewest, most,
           spread_count > 0 ? spread[spread_count / 2] : 0.0, spread_count > 0 ? spread[spread_count - 1] : 0.0);
    return 0;
}
