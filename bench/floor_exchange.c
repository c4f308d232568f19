/* The floor for status(): the same exchange with the daemon, system call
 * for system call, and nothing else (no Lua, no decoding).
 *
 *   floor_exchange CALLS IFNAME
 *
 * Prints the mean nanoseconds per exchange over CALLS exchanges, and the
 * number that got no reply. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* One exchange: 0 when a reply came. */
static int exchange(const char *ifname, unsigned counter, char *reply, size_t capacity)
{
    struct sockaddr_un client = {.sun_family = AF_UNIX};
    struct sockaddr_un daemon = {.sun_family = AF_UNIX};
    int answered = -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "/var/run/wpa_supplicant/%s", ifname);
    if (access(daemon.sun_path, F_OK) != 0)
        snprintf(daemon.sun_path, sizeof daemon.sun_path, "/var/run/wpa_supplicant-%s/%s", ifname,
                 ifname);
    snprintf(client.sun_path, sizeof client.sun_path, "/tmp/wpa_ctrl_%d",
             (int)(((unsigned)getpid() << 16) ^ counter));
    if (bind(fd, (struct sockaddr *)&client, sizeof client) != 0) {
        close(fd);
        return -1;
    }
    if (lchown(client.sun_path, (uid_t)-1, 101) != 0) {
    }
    if (lchown(client.sun_path, 101, 101) != 0) {
    }
    if (connect(fd, (struct sockaddr *)&daemon, sizeof daemon) == 0 &&
        send(fd, "STATUS", 6, MSG_NOSIGNAL) == 6) {
        struct pollfd entry = {.fd = fd, .events = POLLIN};
        if (poll(&entry, 1, 1000) == 1) {
            ssize_t received = recv(fd, reply, capacity - 1, 0);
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
    if (argc != 3) {
        fprintf(stderr, "usage: floor_exchange CALLS IFNAME\n");
        return 2;
    }
    unsigned calls = (unsigned)strtoul(argv[1], NULL, 10);
    static char reply[4097];
    unsigned missed = 0;
    double start = now_ns();
    for (unsigned i = 0; i < calls; ++i)
        if (exchange(argv[2], i, reply, sizeof reply) != 0)
            ++missed;
    double took = now_ns() - start;
    printf("%.0f %u\n", took / calls, missed);
    return 0;
}
