/* A hostile local process for the tests: watches /tmp with inotify and, the
 * moment a file named wpa_ctrl_* appears there, sends it a forged STATUS
 * reply. It spins on a non-blocking inotify descriptor so that it is as
 * fast as a process can be.
 *
 *   forging_sender TEXT
 *
 * Writes "ready\n" once it watches, and on SIGTERM
 * "seen=N accepted=N refused=N other=N\n" (refused: EPERM, the socket takes
 * datagrams from its peer only; other: any other error, such as EACCES
 * when the file's mode keeps this user out). */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void on_terminate(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: forging_sender TEXT\n");
        return 2;
    }
    const char *text = argv[1];
    size_t length = strlen(text);
    struct sigaction action = {.sa_handler = on_terminate};
    sigaction(SIGTERM, &action, NULL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (watch < 0 || fd < 0 || inotify_add_watch(watch, "/tmp", IN_CREATE) < 0) {
        perror("forging_sender");
        return 2;
    }
    if (write(STDOUT_FILENO, "ready\n", 6) != 6)
        return 2;

    unsigned long seen = 0, accepted = 0, refused = 0, other = 0;
    char events[8192] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (!stopping) {
        ssize_t n = read(watch, events, sizeof events);
        if (n <= 0)
            continue;
        for (char *at = events; at < events + n;) {
            const struct inotify_event *event = (const struct inotify_event *)at;
            at += sizeof *event + event->len;
            if (event->len == 0 || strncmp(event->name, "wpa_ctrl_", 9) != 0)
                continue;
            ++seen;
            struct sockaddr_un client = {.sun_family = AF_UNIX};
            snprintf(client.sun_path, sizeof client.sun_path, "/tmp/%s", event->name);
            if (sendto(fd, text, length, 0, (struct sockaddr *)&client, sizeof client) >= 0)
                ++accepted;
            else if (errno == EPERM)
                ++refused;
            else
                ++other;
        }
    }
    printf("seen=%lu accepted=%lu refused=%lu other=%lu\n", seen, accepted, refused, other);
    return 0;
}
