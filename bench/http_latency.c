/* http_latency PORT PATH CONNECTIONS REQUESTS: CONNECTIONS threads, each
 * with one keep-alive connection to 127.0.0.1:PORT, send REQUESTS GETs of
 * PATH in all, one after another on each connection; prints
 *   p50_ms p99_ms worst_ms requests codes
 * (codes: each status code and how many times, e.g. 200=800). A reply is
 * read to the end its Content-Length gives. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port, per_thread;
static const char *path;
static double *took;
static int *codes;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int connect_to(void)
{
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

/* One request and its whole reply; the status code, 0 when the connection
 * ended. */
static int ask(int fd, const char *request, size_t length)
{
    static __thread char reply[1 << 20];
    if (write(fd, request, length) != (ssize_t)length)
        return 0;
    size_t have = 0;
    for (;;) {
        ssize_t got = read(fd, reply + have, sizeof reply - 1 - have);
        if (got <= 0)
            return 0;
        have += (size_t)got;
        reply[have] = '\0';
        char *end = strstr(reply, "\r\n\r\n");
        if (!end)
            continue;
        const char *length_field = strstr(reply, "Content-Length: ");
        if (!length_field)
            length_field = strstr(reply, "content-length: ");
        size_t body = length_field ? strtoul(length_field + 16, NULL, 10) : 0;
        if (have >= (size_t)(end + 4 - reply) + body)
            return atoi(reply + 9);
    }
}

static void *run(void *arg)
{
    int first = (int)(long)arg * per_thread;
    char request[512];
    int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    int fd = connect_to();
    for (int i = first; i < first + per_thread; i++) {
        double start = now();
        codes[i] = ask(fd, request, (size_t)length);
        if (codes[i] == 0) {
            /* The server ended a kept-alive connection (nginx does after 1,000
             * requests): the request is asked again on a new one, and timed from
             * there. */
            close(fd);
            fd = connect_to();
            start = now();
            codes[i] = ask(fd, request, (size_t)length);
        }
        took[i] = now() - start;
    }
    close(fd);
    return NULL;
}

static int by_time(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: http_latency PORT PATH CONNECTIONS REQUESTS\n");
        return 2;
    }
    port = atoi(argv[1]);
    path = argv[2];
    int connections = atoi(argv[3]);
    per_thread = atoi(argv[4]) / connections;
    int total = per_thread * connections;
    took = calloc((size_t)total, sizeof *took);
    codes = calloc((size_t)total, sizeof *codes);
    pthread_t threads[256];
    for (long t = 0; t < connections && t < 256; t++)
        pthread_create(&threads[t], NULL, run, (void *)t);
    for (int t = 0; t < connections && t < 256; t++)
        pthread_join(threads[t], NULL);
    int seen[1000] = {0};
    for (int i = 0; i < total; i++)
        seen[codes[i] % 1000]++;
    qsort(took, (size_t)total, sizeof *took, by_time);
    printf("%.2f %.2f %.2f %d", took[total / 2] * 1e3, took[total * 99 / 100] * 1e3, took[total - 1] * 1e3, total);
    for (int code = 0; code < 1000; code++)
        if (seen[code])
            printf(" %d=%d", code, seen[code]);
    printf("\n");
    return 0;
}
