/* The exchange as first designed, with nothing else: a client number from
 * time() + rand(), an existence test of the daemon path, the socket bound
 * under /tmp before it is connected, the file given to user and group 101
 * in two calls, one request, select() for the reply, one receive of at
 * most 1023 bytes, close and unlink. Shared by bench/spec_exchange.c (a
 * program, no Lua at all) and bench/in_process.cpp (the same called from
 * Lua); C and C++ alike. */
#ifndef FIRST_DESIGN_EXCHANGE_H
#define FIRST_DESIGN_EXCHANGE_H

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
        snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s-%s/%s", "/var/run/wpa_supplicant", ifname,
                 ifname);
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

#endif
