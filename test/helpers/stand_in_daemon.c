/* A stand-in for the daemon's control socket, for the module's tests. Plain
 * C, so that it builds against any C library (musl included) and runs
 * under qemu-user beside a cross-built module.
 *
 *   stand_in_daemon SOCKET_PATH [options]
 *     --answer HEX    answer each request with these bytes (HEX may be
 *                     @FILE to send the bytes of FILE, at most 64 KiB)
 *     --report        answer with name=value lines that describe the
 *                     request and the client's socket file
 *     --delay MS      wait MS milliseconds before each answer
 *     --fill          fill the socket's own receive queue before starting
 *     --read-after MS start reading only after MS milliseconds; -1: never
 *     --hold MS       answer each request MS milliseconds after it came,
 *                     reading on meanwhile (up to 1024 held at once)
 *     --stations N    answer STA-FIRST and STA-NEXT ADDRESS as hostapd does
 *                     for N stations 02:00:00:00:HH:LL (station i: HHLL = i),
 *                     an empty reply after the last; anything else FAIL
 *     --bad-station K with --stations, station K's reply starts with a line
 *                     that is not an address
 *     --station-bytes B  with --stations, each station's reply padded with
 *                     fields of its own (pNNNN=...) to B bytes (at most 4096)
 *     --station-names K  with --station-bytes, the padding's fields bear K
 *                     names only (p0000 ... pK-1, again and again)
 *     --station-counters  with --stations, each station's counters as hostapd
 *                     writes them: signal, rx/tx bytes and packets, connected
 *                     and inactive times, rx/tx rates (station i: signal
 *                     -40 - i % 50, rates 650 + i and 720 + i)
 *     --station-cycle K  with --stations, the station after K-1 is 0 again:
 *                     the list never ends, its addresses come round again
 *     --configured N  answer LIST_NETWORKS and LIST_NETWORKS LAST_ID=ID as
 *                     wpa_supplicant does for N configured networks
 *                     (network i: id 2i, "configured network i"), no more
 *                     rows a reply than fit its 4,096 bytes
 *     --bss N         answer BSS FIRST and BSS NEXT-ID as wpa_supplicant does
 *                     for a table of N networks in range, network i with the
 *                     id 3i+7 (not consecutive) and the bssid
 *                     02:00:00:01:HH:LL (HHLL = i), an empty reply after the
 *                     last; anything else FAIL
 *     --bad-bss K     with --bss, network K's id is "7;DETACH"
 *     --flood MS      after the first answer to a client, three processes
 *                     send it that answer again and again for MS ms,
 *                     waiting for room in its queue (with --stations, the
 *                     stations after it, each once), then exit
 *     --flood-text HEX  with --flood, send these bytes instead
 *     --answer-to REQ=ANS  answer the request whose bytes are the hex REQ
 *                     with the hex bytes ANS (up to 8 given; before any
 *                     other option's answer)
 *     --answer-only K answer the first K requests, then none
 *     --log FILE      write each request's bytes to FILE as a line of hex
 *     --monitor       answer as the daemons do for their event monitors:
 *                     ATTACH (OK), DETACH and LEVEL N (OK from an attached
 *                     client, FAIL from any other), PING (PONG); anything
 *                     else with --answer's bytes, or FAIL. Events go to attached clients without
 *                     waiting; a client whose queue refused 10 in a row is
 *                     detached, as the daemons drop a slow reader
 *     --events N      with --monitor, send N events "<3>EVENT-i" to the
 *                     first client that attaches, just after its OK
 *     --event HEX     with --monitor, send these bytes to each client just
 *                     after the OK of its ATTACH (given up to 16 times:
 *                     each, in order)
 *     --every MS      with --monitor, send "<3>TICK NS" (NS: CLOCK_MONOTONIC
 *                     in nanoseconds) to every attached client every MS ms
 *     --replace-after K  on the K-th request, answer nothing: close the
 *                     socket and bind a new one at its path, as
 *                     wpa_supplicant does when its send of a reply fails
 *                     (what the old one held is lost); answer from then on
 *     --close-after MS  close the socket and remove its file after MS ms
 *                     and go on running until SIGTERM, as a daemon does
 *                     with an interface it no longer runs (not with
 *                     --every or --hold)
 *     --burst N       with --every, send N-1 more events after each tick,
 *                     "<3>BURST T I C" (T: the tick's number from 1, I from
 *                     1, C: the client's number, from 1 in the order the
 *                     clients attached), every fourth padded to 1,000
 *                     bytes as a certificate's event is: a
 *                     reauthentication's burst
 *   With neither --answer nor --report it reads and never answers.
 *
 * It creates the socket's directories if needed, binds, writes "ready\n" to
 * standard output, and serves until SIGTERM; then it writes
 * "requests=N dropped=M attached=A ticks=T\n" (M: answers the kernel
 * refused, the client gone; A: clients attached at the end; T: ticks sent;
 * with --burst, " short=C:T:N,..." before the newline: each tick T whose
 * burst the kernel took only N events of for client C, refusing the rest),
 * removes its socket and exits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_DATAGRAM 65536
/* The longest request an --answer-to names. */
#define MAX_REQUEST 64

static volatile sig_atomic_t stopping = 0;

static void on_terminate(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

static void fail(const char *what)
{
    fprintf(stderr, "stand_in_daemon: %s: %s\n", what, strerror(errno));
    exit(2);
}

static size_t from_hex(const char *hex, char *bytes, size_t capacity)
{
    size_t length = strlen(hex);
    if (length % 2 != 0 || length / 2 > capacity) {
        fprintf(stderr, "stand_in_daemon: bad hex\n");
        exit(2);
    }
    for (size_t i = 0; i < length; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes[i / 2] = (char)strtoul(pair, NULL, 16);
    }
    return length / 2;
}

static size_t read_file(const char *path, char *bytes, size_t capacity)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        fail(path);
    size_t length = fread(bytes, 1, capacity, file);
    fclose(file);
    return length;
}

/* SIGTERM and SIGINT stay blocked except inside the waits below, so that a
 * stop request is never lost between testing `stopping` and waiting. */
static sigset_t waiting_mask;

/* Waits until `fd` is readable (or, with fd -1, until `ms` pass; ms -1:
 * forever) or a stop is requested. Returns 0 once stopping. */
static int wait_for(int fd, long ms)
{
    struct timespec end = {0, 0};
    if (ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += ms / 1000;
        end.tv_nsec += (ms % 1000) * 1000000L;
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000L;
        }
    }
    struct pollfd entry = {.fd = fd, .events = POLLIN};
    while (!stopping) {
        struct timespec left, *timeout = NULL;
        if (ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (long long)(end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
            if (ns <= 0)
                return 1;
            left.tv_sec = (time_t)(ns / 1000000000LL);
            left.tv_nsec = (long)(ns % 1000000000LL);
            timeout = &left;
        }
        int ready = ppoll(&entry, fd < 0 ? 0 : 1, timeout, &waiting_mask);
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            fail("ppoll");
    }
    return 0;
}

static long long now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* An --answer-to: a request's bytes and the answer they get. */
struct answer_to {
    char request[MAX_REQUEST];
    size_t request_length;
    char answer[4096];
    size_t answer_length;
};
static struct answer_to answers_to[8];
static size_t answer_to_count;

/* A request held for --hold: whom to answer, and when. */
struct held {
    struct sockaddr_un client;
    socklen_t client_length;
    long long due_ms;
};
#define MAX_HELD 1024

static const char *file_type(mode_t mode)
{
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISLNK(mode))
        return "symlink";
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "directory";
    return "other";
}

/* Appends to `text` (of `capacity` bytes, `*length` used) what printf would
 * print; what does not fit is dropped. */
static void append(char *text, size_t capacity, size_t *length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static void append(char *text, size_t capacity, size_t *length, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(text + *length, capacity - *length, format, arguments);
    va_end(arguments);
    if (n > 0)
        *length += (size_t)n < capacity - *length ? (size_t)n : capacity - *length - 1;
}

static size_t describe(const char *request, size_t request_length, const struct sockaddr_un *client,
                       socklen_t client_length, char *text, size_t capacity)
{
    size_t length = 0;
    text[0] = '\0';
    append(text, capacity, &length, "request_hex=");
    for (size_t i = 0; i < request_length && i < 1024; ++i)
        append(text, capacity, &length, "%02x", (unsigned char)request[i]);
    append(text, capacity, &length, "\nrequest_length=%zu\n", request_length);
    char path[sizeof client->sun_path + 1] = "";
    if (client_length > sizeof(sa_family_t) && client->sun_path[0] == '\0') {
        /* An abstract address, shown as "@name"; it has no file. */
        size_t n = client_length - sizeof(sa_family_t) - 1;
        append(text, capacity, &length, "client_path=@%.*s\nclient_type=abstract\n", (int)n, client->sun_path + 1);
        return length;
    }
    if (client_length > sizeof(sa_family_t)) {
        size_t n = strnlen(client->sun_path, client_length - sizeof(sa_family_t));
        memcpy(path, client->sun_path, n);
        path[n] = '\0';
    }
    append(text, capacity, &length, "client_path=%s\n", path);
    struct stat info;
    if (lstat(path, &info) != 0) {
        append(text, capacity, &length, "client_type=missing\n");
        return length;
    }
    append(text, capacity, &length, "client_type=%s\nclient_uid=%u\nclient_gid=%u\nclient_mode=%04o\n",
           file_type(info.st_mode), (unsigned)info.st_uid, (unsigned)info.st_gid, (unsigned)(info.st_mode & 07777));
    return length;
}

static void fill_queue(const struct sockaddr_un *address)
{
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (filler < 0)
        fail("socket");
    if (connect(filler, (const struct sockaddr *)address, sizeof *address) != 0)
        fail("connect to own socket");
    while (send(filler, "FILL", 4, 0) == 4) {
    }
    if (errno != EAGAIN)
        fail("fill");
    close(filler);
}

static void make_parents(const char *socket_path)
{
    char path[sizeof((struct sockaddr_un *)0)->sun_path];
    snprintf(path, sizeof path, "%s", socket_path);
    for (char *slash = strchr(path + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST)
            fail("mkdir");
        *slash = '/';
    }
}

static long station_bytes = 0, station_cycle = 0, station_names = 10000;
static int station_counters = 0;

/* Station `index`'s reply, as --stations has it. */
static size_t station_text(long index, long bad_station, char *text, size_t capacity)
{
    size_t used = 0;
    if (index == bad_station)
        append(text, capacity, &used, "not-an-address\n");
    else
        append(text, capacity, &used, "02:00:00:00:%02lx:%02lx\n", (index / 256) % 256, index % 256);
    append(text, capacity, &used, "flags=[AUTH][AUTHORIZED]\naid=%ld\ndot1xAuthSessionUserName=user%ld\n", index + 1,
           index);
    if (station_counters)
        append(text, capacity, &used,
               "signal=%ld\nrx_bytes=%ld\ntx_bytes=%ld\nrx_packets=%ld\ntx_packets=%ld\nconnected_time=%ld\n"
               "inactive_msec=%ld\nrx_rate_info=%ld mcs 7 shortGI\ntx_rate_info=%ld\n",
               -40 - index % 50, 1000 * (index + 1), 2000 * (index + 1), 10 * (index + 1), 20 * (index + 1), 60 + index,
               100 * index, 650 + index, 720 + index);
    size_t limit = (size_t)station_bytes < capacity ? (size_t)station_bytes : capacity - 1;
    for (long field = 0; used + 16 <= limit; ++field)
        append(text, capacity, &used, "p%04ld=%08lx\n", field % station_names, (unsigned long)(index * 131 + field));
    return used;
}

/* The --stations reply to `request`: station i is 02:00:00:00:HH:LL. */
static size_t station_reply(const char *request, size_t length, long stations, long bad_station, char *text,
                            size_t capacity)
{
    long index = -1;
    unsigned a[6];
    if (length == 9 && memcmp(request, "STA-FIRST", 9) == 0) {
        index = 0;
    } else if (length == 26 && memcmp(request, "STA-NEXT ", 9) == 0
               && sscanf(request + 9, "%2x:%2x:%2x:%2x:%2x:%2x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
        index = (long)(a[4] * 256 + a[5]) + 1;
    } else {
        memcpy(text, "FAIL\n", 5);
        return 5;
    }
    if (station_cycle > 0)
        index %= station_cycle;
    if (index >= stations)
        return 0;
    return station_text(index, bad_station, text, capacity);
}

/* The --configured reply to `request`: LIST_NETWORKS as wpa_supplicant
 * writes it, the networks after LAST_ID=N with that form, network i with
 * the id 2i (not consecutive), as many as fit its 4,096 bytes. */
static size_t configured_reply(const char *request, size_t length, long networks, char *text)
{
    long after = -1;
    if (length > 22 && memcmp(request, "LIST_NETWORKS LAST_ID=", 22) == 0) {
        char id[16];
        size_t n = length - 22 < sizeof id - 1 ? length - 22 : sizeof id - 1;
        memcpy(id, request + 22, n);
        id[n] = '\0';
        after = atol(id);
    } else if (length != 13 || memcmp(request, "LIST_NETWORKS", 13) != 0) {
        memcpy(text, "FAIL\n", 5);
        return 5;
    }
    enum { CAPACITY = 4096 };
    size_t used = (size_t)snprintf(text, CAPACITY, "network id / ssid / bssid / flags\n");
    for (long i = 0; i < networks; ++i) {
        if (2 * i <= after)
            continue;
        char row[256];
        int row_length = snprintf(row, sizeof row, "%ld\tconfigured network %ld\tany\t%s\n", 2 * i, i,
                                  i % 5 == 0 ? "[DISABLED]" : "");
        if (used + (size_t)row_length >= CAPACITY)
            break;
        memcpy(text + used, row, (size_t)row_length);
        used += (size_t)row_length;
    }
    return used;
}

/* The --bss reply to `request`: network i has the id 3i+7. */
static size_t bss_reply(const char *request, size_t length, long networks, long bad, char *text, size_t capacity)
{
    long index = -1;
    if (length == 9 && memcmp(request, "BSS FIRST", 9) == 0) {
        index = 0;
    } else if (length > 9 && memcmp(request, "BSS NEXT-", 9) == 0) {
        char id[16];
        size_t n = length - 9 < sizeof id - 1 ? length - 9 : sizeof id - 1;
        memcpy(id, request + 9, n);
        id[n] = '\0';
        long previous = atol(id);
        if (previous < 7 || (previous - 7) % 3 != 0) {
            memcpy(text, "FAIL\n", 5);
            return 5;
        }
        index = (previous - 7) / 3 + 1;
    } else {
        memcpy(text, "FAIL\n", 5);
        return 5;
    }
    if (index >= networks)
        return 0;
    size_t used = 0;
    if (index == bad)
        append(text, capacity, &used, "id=7;DETACH\n");
    else
        append(text, capacity, &used, "id=%ld\n", 3 * index + 7);
    append(text, capacity, &used,
           "bssid=02:00:00:01:%02lx:%02lx\nfreq=%ld\nbeacon_int=100\ncapabilities=0x0411\nqual=0\nnoise=-92\n"
           "level=%ld\ntsf=0000000000000000\nage=%ld\nflags=[WPA2-PSK-CCMP][ESS]\nssid=net %ld\n",
           index / 256, index % 256, 2412 + 5 * (index % 13), -30 - index % 60, index % 7, index);
    return used;
}

/* --flood: three processes send `reply` to `client` again and again for
 * `ms` milliseconds (with --stations, the stations after the one `reply`
 * is, each once), waiting for room in its queue; they stop early when
 * the client is gone. */
static void flood_client(int fd, const struct sockaddr_un *client, socklen_t client_length, const char *reply,
                         size_t reply_length, long ms, long stations)
{
    unsigned a[6];
    long first = -1;
    if (stations >= 0 && sscanf(reply, "%2x:%2x:%2x:%2x:%2x:%2x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6)
        first = (long)(a[4] * 256 + a[5]) + 1;
    for (long sender = 0; sender < 3; ++sender) {
        pid_t pid = fork();
        if (pid != 0)
            continue;
        sigset_t none;
        sigemptyset(&none);
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, NULL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1)
            _exit(0);
        static char text[4097];
        long long end = now_ms() + ms;
        for (long k = sender; now_ms() < end && !stopping; k += 3) {
            const char *datagram = reply;
            size_t length = reply_length;
            if (first >= 0) {
                length = station_text(first + k, -1, text, sizeof text);
                datagram = text;
            }
            if (sendto(fd, datagram, length, 0, (const struct sockaddr *)client, client_length) < 0 && errno != EINTR)
                break;
        }
        _exit(0);
    }
}

/* --monitor: the attached clients, and what was sent to them. */
struct attached {
    struct sockaddr_un client;
    socklen_t client_length;
    int refused_in_a_row;
    long number; /* from 1, in the order the clients attached */
};
#define MAX_ATTACHED 1024
static struct attached attached[MAX_ATTACHED];
static size_t attached_count = 0;
static long attached_ever = 0;
/* --burst: how many of each tick's burst events the kernel took for each
 * client, by the client's number and the tick's. */
#define MAX_COUNTED_TICKS 512
static unsigned short burst_sent[MAX_ATTACHED + 1][MAX_COUNTED_TICKS];

static long find_attached(const struct sockaddr_un *client, socklen_t client_length)
{
    for (size_t i = 0; i < attached_count; ++i)
        if (attached[i].client_length == client_length && memcmp(&attached[i].client, client, client_length) == 0)
            return (long)i;
    return -1;
}

static void detach(size_t i)
{
    attached[i] = attached[--attached_count];
}

/* Sends `event` to attached client i without waiting; returns 1 when the
 * kernel took it, 0 when it refused it, -1 when the client was detached
 * for it. */
static int send_event(int fd, size_t i, const char *event)
{
    if (sendto(fd, event, strlen(event), MSG_DONTWAIT, (const struct sockaddr *)&attached[i].client,
               attached[i].client_length)
        >= 0) {
        attached[i].refused_in_a_row = 0;
        return 1;
    }
    if ((errno == EAGAIN || errno == ENOBUFS) && ++attached[i].refused_in_a_row < 10)
        return 0;
    detach(i);
    return -1;
}

/* The --monitor answer to `request` from `client`, into `text`; 0 for a
 * request that is not a monitor's. */
static size_t monitor_reply(const char *request, size_t length, const struct sockaddr_un *client,
                            socklen_t client_length, char *text)
{
    long i = find_attached(client, client_length);
    const char *reply = "";
    if (length == 6 && memcmp(request, "ATTACH", 6) == 0) {
        if (i < 0 && attached_count < MAX_ATTACHED) {
            attached[attached_count].client = *client;
            attached[attached_count].client_length = client_length;
            attached[attached_count].refused_in_a_row = 0;
            attached[attached_count].number = ++attached_ever;
            ++attached_count;
        }
        reply = "OK\n";
    } else if (length == 6 && memcmp(request, "DETACH", 6) == 0) {
        reply = "FAIL\n";
        if (i >= 0) {
            detach((size_t)i);
            reply = "OK\n";
        }
    } else if (length > 6 && memcmp(request, "LEVEL ", 6) == 0) {
        reply = i >= 0 ? "OK\n" : "FAIL\n";
    } else if (length == 4 && memcmp(request, "PING", 4) == 0) {
        reply = "PONG\n";
    }
    strcpy(text, reply);
    return strlen(reply);
}

static char custom_events[16][8192];
static size_t custom_event_lengths[16];
static size_t custom_event_count = 0;

static void send_custom_events(int fd, const struct sockaddr_un *client, socklen_t client_length)
{
    for (size_t k = 0; k < custom_event_count; ++k)
        if (sendto(fd, custom_events[k], custom_event_lengths[k], 0, (const struct sockaddr *)client, client_length)
            < 0) {
        }
}

static long ticks_sent = 0, burst = 1;

static void send_ticks(int fd)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    static char event[1024];
    snprintf(event, sizeof event, "<3>TICK %lld", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    ++ticks_sent;
    for (size_t i = attached_count; i-- > 0;)
        send_event(fd, i, event);
    for (long k = 1; k < burst; ++k) {
        for (size_t i = attached_count; i-- > 0;) {
            long number = attached[i].number;
            int length = snprintf(event, sizeof event, "<3>BURST %ld %ld %ld ", ticks_sent, k, number);
            if (k % 4 == 0) {
                memset(event + length, 'c', 1000 - (size_t)length);
                event[1000] = '\0';
            }
            if (send_event(fd, i, event) == 1 && number <= MAX_ATTACHED && ticks_sent < MAX_COUNTED_TICKS)
                ++burst_sent[number][ticks_sent];
        }
    }
}

static void send_flood(int fd, const struct sockaddr_un *client, socklen_t client_length, long events)
{
    char event[64];
    for (long k = 1; k <= events; ++k) {
        long i = find_attached(client, client_length);
        if (i < 0)
            return;
        snprintf(event, sizeof event, "<3>EVENT-%ld", k);
        send_event(fd, (size_t)i, event);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stand_in_daemon SOCKET_PATH [options]\n");
        return 2;
    }
    const char *socket_path = argv[1];
    int answering = 0, reporting = 0, filling = 0;
    static char answer[MAX_DATAGRAM];
    size_t answer_length = 0;
    long delay_ms = 0, read_after_ms = 0, hold_ms = -1, stations = -1, bad_station = -1, answer_only = -1;
    long networks = -1, bad_network = -1, configured = -1;
    int monitoring = 0;
    long flood = 0, every_ms = -1, flood_ms = 0, close_after_ms = -1, replace_after = -1;
    static char flood_text[4096];
    size_t flood_text_length = 0;
    FILE *log = NULL;
    for (int i = 2; i < argc; ++i) {
        const char *option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(option, "--report") == 0) {
            reporting = 1;
        } else if (strcmp(option, "--monitor") == 0) {
            monitoring = 1;
        } else if (value != NULL && strcmp(option, "--events") == 0) {
            flood = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--event") == 0 && custom_event_count < 16) {
            custom_event_lengths[custom_event_count] =
                from_hex(value, custom_events[custom_event_count], sizeof custom_events[0]);
            ++custom_event_count;
            ++i;
        } else if (value != NULL && strcmp(option, "--every") == 0) {
            every_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--replace-after") == 0) {
            replace_after = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--close-after") == 0) {
            close_after_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--burst") == 0) {
            burst = atol(value);
            ++i;
        } else if (strcmp(option, "--fill") == 0) {
            filling = 1;
        } else if (value != NULL && strcmp(option, "--answer") == 0) {
            answering = 1;
            answer_length =
                value[0] == '@' ? read_file(value + 1, answer, sizeof answer) : from_hex(value, answer, sizeof answer);
            ++i;
        } else if (value != NULL && strcmp(option, "--delay") == 0) {
            delay_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--hold") == 0) {
            hold_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--read-after") == 0) {
            read_after_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--stations") == 0) {
            stations = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--bad-station") == 0) {
            bad_station = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--bss") == 0) {
            networks = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--bad-bss") == 0) {
            bad_network = atol(value);
            ++i;
        } else if (strcmp(option, "--station-counters") == 0) {
            station_counters = 1;
        } else if (value != NULL && strcmp(option, "--station-bytes") == 0) {
            station_bytes = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--configured") == 0) {
            configured = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--station-names") == 0) {
            station_names = atol(value) > 0 ? atol(value) : 1;
            ++i;
        } else if (value != NULL && strcmp(option, "--station-cycle") == 0) {
            station_cycle = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--flood-text") == 0) {
            flood_text_length = from_hex(value, flood_text, sizeof flood_text);
            ++i;
        } else if (value != NULL && strcmp(option, "--flood") == 0) {
            flood_ms = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--answer-to") == 0 && answer_to_count < 8
                   && strchr(value, '=') != NULL) {
            struct answer_to *entry = &answers_to[answer_to_count++];
            char request_hex[2 * MAX_REQUEST + 1];
            size_t hex_length = (size_t)(strchr(value, '=') - value);
            if (hex_length >= sizeof request_hex)
                fail("--answer-to: request too long");
            memcpy(request_hex, value, hex_length);
            request_hex[hex_length] = '\0';
            entry->request_length = from_hex(request_hex, entry->request, sizeof entry->request);
            entry->answer_length = from_hex(value + hex_length + 1, entry->answer, sizeof entry->answer);
            ++i;
        } else if (value != NULL && strcmp(option, "--answer-only") == 0) {
            answer_only = atol(value);
            ++i;
        } else if (value != NULL && strcmp(option, "--log") == 0) {
            log = fopen(value, "w");
            if (log == NULL)
                fail(value);
            setvbuf(log, NULL, _IOLBF, 0);
            ++i;
        } else {
            fprintf(stderr, "stand_in_daemon: unknown option %s\n", option);
            return 2;
        }
    }

    struct sigaction action = {.sa_handler = on_terminate};
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    /* Dies with the test that started it, whatever becomes of that test. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(socket_path) >= sizeof address.sun_path) {
        fprintf(stderr, "stand_in_daemon: path too long\n");
        return 2;
    }
    strcpy(address.sun_path, socket_path);
    make_parents(socket_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("socket");
    if (bind(fd, (const struct sockaddr *)&address, sizeof address) != 0)
        fail("bind");
    if (filling)
        fill_queue(&address);

    if (write(STDOUT_FILENO, "ready\n", 6) != 6)
        fail("write");

    wait_for(-1, read_after_ms);
    long long close_at = close_after_ms >= 0 ? now_ms() + close_after_ms : -1;

    long requests = 0, dropped = 0;
    static char request[MAX_DATAGRAM], report[8192];
    static struct held held[MAX_HELD];
    size_t held_count = 0;
    for (;;) {
        if (close_at >= 0 && now_ms() >= close_at) {
            close(fd);
            unlink(socket_path);
            wait_for(-1, -1);
            break;
        }
        if (hold_ms >= 0) {
            /* Answers what is due, then waits for a request or the next due. */
            long long now = now_ms();
            size_t kept = 0;
            for (size_t i = 0; i < held_count; ++i) {
                if (held[i].due_ms <= now) {
                    if (sendto(fd, answer, answer_length, 0, (const struct sockaddr *)&held[i].client,
                               held[i].client_length)
                        < 0)
                        ++dropped;
                } else {
                    held[kept++] = held[i];
                }
            }
            held_count = kept;
            long wait_ms = -1;
            for (size_t i = 0; i < held_count; ++i)
                if (wait_ms < 0 || held[i].due_ms - now < wait_ms)
                    wait_ms = (long)(held[i].due_ms - now);
            if (!wait_for(fd, wait_ms))
                break;
            struct pollfd entry = {.fd = fd, .events = POLLIN};
            if (poll(&entry, 1, 0) <= 0)
                continue;
        } else if (every_ms >= 0) {
            /* Sends the ticks that are due, then waits for a request or the next. */
            static long long next_tick_ms = 0;
            long long now = now_ms();
            if (next_tick_ms == 0)
                next_tick_ms = now + every_ms;
            if (now >= next_tick_ms) {
                send_ticks(fd);
                next_tick_ms = now + every_ms;
            }
            if (!wait_for(fd, (long)(next_tick_ms - now)))
                break;
            struct pollfd entry = {.fd = fd, .events = POLLIN};
            if (poll(&entry, 1, 0) <= 0)
                continue;
        } else if (!wait_for(fd, close_at >= 0 ? (long)(close_at > now_ms() ? close_at - now_ms() : 0) : -1)) {
            break;
        }
        struct sockaddr_un client;
        socklen_t client_length = sizeof client;
        memset(&client, 0, sizeof client);
        ssize_t n = recvfrom(fd, request, sizeof request, MSG_DONTWAIT, (struct sockaddr *)&client, &client_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail("recvfrom");
        }
        /* Datagrams from an unbound sender, such as the queue filler's,
         * cannot be answered and are not requests. */
        if (client_length <= sizeof(sa_family_t))
            continue;
        ++requests;
        if (log != NULL) {
            for (ssize_t k = 0; k < n; ++k)
                fprintf(log, "%02x", (unsigned char)request[k]);
            fputc('\n', log);
        }
        if (answer_only >= 0 && requests > answer_only)
            continue;
        if (requests == replace_after) {
            close(fd);
            unlink(socket_path);
            fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            if (fd < 0)
                fail("socket");
            if (bind(fd, (const struct sockaddr *)&address, sizeof address) != 0)
                fail("bind");
            continue;
        }
        if (hold_ms >= 0 && held_count < MAX_HELD) {
            held[held_count].client = client;
            held[held_count].client_length = client_length;
            held[held_count].due_ms = now_ms() + hold_ms;
            ++held_count;
            continue;
        }
        if (!answering && !reporting && stations < 0 && networks < 0 && configured < 0 && !monitoring
            && answer_to_count == 0)
            continue;
        const char *reply = answer;
        size_t reply_length = answer_length;
        size_t monitor_length = monitoring ? monitor_reply(request, (size_t)n, &client, client_length, report) : 0;
        const struct answer_to *given = NULL;
        for (size_t i = 0; i < answer_to_count && given == NULL; ++i)
            if (answers_to[i].request_length == (size_t)n && memcmp(answers_to[i].request, request, (size_t)n) == 0)
                given = &answers_to[i];
        if (given != NULL) {
            reply_length = given->answer_length;
            reply = given->answer;
        } else if (monitor_length > 0) {
            reply_length = monitor_length;
            reply = report;
        } else if (monitoring && !answering && stations < 0 && networks < 0) {
            reply_length = 5;
            reply = "FAIL\n";
        } else if (configured >= 0) {
            reply_length = configured_reply(request, (size_t)n, configured, report);
            reply = report;
        } else if (stations >= 0) {
            reply_length = station_reply(request, (size_t)n, stations, bad_station, report, sizeof report);
            reply = report;
        } else if (networks >= 0) {
            reply_length = bss_reply(request, (size_t)n, networks, bad_network, report, sizeof report);
            reply = report;
        } else if (reporting) {
            reply_length = describe(request, (size_t)n, &client, client_length, report, sizeof report);
            reply = report;
        }
        if (delay_ms > 0)
            wait_for(-1, delay_ms);
        /* A blocking send: with many clients at once, the replies they have
         * not read yet can fill this socket's send buffer, and a daemon
         * that answers every request waits for room rather than drop one. */
        if (sendto(fd, reply, reply_length, 0, (const struct sockaddr *)&client, client_length) < 0)
            ++dropped;
        if (flood_ms > 0) {
            if (flood_text_length > 0)
                flood_client(fd, &client, client_length, flood_text, flood_text_length, flood_ms, -1);
            else
                flood_client(fd, &client, client_length, reply, reply_length, flood_ms, stations);
            flood_ms = 0;
        }
        if (monitoring && n == 6 && memcmp(request, "ATTACH", 6) == 0)
            send_custom_events(fd, &client, client_length);
        if (monitoring && flood > 0 && n == 6 && memcmp(request, "ATTACH", 6) == 0) {
            send_flood(fd, &client, client_length, flood);
            flood = 0;
        }
    }

    static char summary[65536];
    size_t length = 0;
    append(summary, sizeof summary, &length, "requests=%ld dropped=%ld attached=%zu ticks=%ld", requests, dropped,
           attached_count, ticks_sent);
    if (burst > 1) {
        /* The bursts a client was sent less of than the whole: C:T:N. */
        append(summary, sizeof summary, &length, " short=");
        for (long number = 1; number <= attached_ever && number <= MAX_ATTACHED; ++number)
            for (long tick = 1; tick <= ticks_sent && tick < MAX_COUNTED_TICKS; ++tick)
                if (burst_sent[number][tick] != burst - 1)
                    append(summary, sizeof summary, &length, "%ld:%ld:%u,", number, tick, burst_sent[number][tick]);
    }
    append(summary, sizeof summary, &length, "\n");
    if (write(STDOUT_FILENO, summary, length) < 0) {
    }
    unlink(socket_path);
    return 0;
}
