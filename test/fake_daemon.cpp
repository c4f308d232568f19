// A stand-in for the daemon's control socket, for the module's tests.
//
//   fake_daemon SOCKET_PATH [options]
//     --answer HEX    answer each request with these bytes (HEX may be
//                     @FILE to send the bytes of FILE)
//     --report        answer with name=value lines that describe the
//                     request and the client's socket file
//     --delay MS      wait MS milliseconds before each answer
//     --fill          fill the socket's own receive queue before starting
//     --read-after MS start reading only after MS milliseconds; -1: never
//   With neither --answer nor --report it reads and never answers.
//
// It creates the socket's directories if needed, binds, writes "ready\n" to
// standard output, and serves until SIGTERM; then it writes
// "requests=N\n", removes its socket and exits.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

volatile sig_atomic_t stopping = 0;

void on_terminate(int) { stopping = 1; }

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fake_daemon: %s: %s\n", what, strerror(errno));
    exit(2);
}

std::string from_hex(const char *hex)
{
    std::string bytes;
    size_t length = strlen(hex);
    if (length % 2 != 0) {
        fprintf(stderr, "fake_daemon: odd hex length\n");
        exit(2);
    }
    for (size_t i = 0; i < length; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes.push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

std::string read_file(const char *path)
{
    std::string bytes;
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        fail(path);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, n);
    fclose(file);
    return bytes;
}

std::string to_hex(const char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// SIGTERM and SIGINT stay blocked except inside the waits below, so that a
// stop request is never lost between testing `stopping` and waiting.
sigset_t waiting_mask;

// Waits until `fd` is readable (or, with fd -1, until `ms` pass; ms -1:
// forever) or a stop is requested. Returns false once stopping.
bool wait_for(int fd, long ms)
{
    timespec end{};
    if (ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += ms / 1000;
        end.tv_nsec += (ms % 1000) * 1000000L;
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000L;
        }
    }
    pollfd entry{fd, POLLIN, 0};
    while (!stopping) {
        timespec left{};
        timespec *timeout = nullptr;
        if (ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
            if (ns <= 0)
                return true;
            left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            left.tv_nsec = static_cast<long>(ns % 1000000000LL);
            timeout = &left;
        }
        int ready = ppoll(&entry, fd < 0 ? 0 : 1, timeout, &waiting_mask);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            fail("ppoll");
    }
    return false;
}

void sleep_ms(long ms) { wait_for(-1, ms); }

const char *file_type(mode_t mode)
{
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symlink";
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "directory";
    return "other";
}

std::string describe(const char *request, size_t length, const sockaddr_un &client,
                     socklen_t client_length)
{
    std::string text = "request_hex=" + to_hex(request, length) + "\n";
    text += "request_length=" + std::to_string(length) + "\n";
    size_t path_length = client_length > sizeof(sa_family_t)
                             ? strnlen(client.sun_path, client_length - sizeof(sa_family_t))
                             : 0;
    std::string path(client.sun_path, path_length);
    text += "client_path=" + path + "\n";
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        text += "client_type=missing\n";
        return text;
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    text += std::string("client_type=") + file_type(info.st_mode) + "\n";
    text += "client_uid=" + std::to_string(info.st_uid) + "\n";
    text += "client_gid=" + std::to_string(info.st_gid) + "\n";
    text += std::string("client_mode=") + mode + "\n";
    return text;
}

void fill_queue(const sockaddr_un &address)
{
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (filler < 0)
        fail("socket");
    if (connect(filler, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("connect to own socket");
    while (send(filler, "FILL", 4, 0) == 4) {
    }
    if (errno != EAGAIN)
        fail("fill");
    close(filler);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: fake_daemon SOCKET_PATH [options]\n");
        return 2;
    }
    const char *socket_path = argv[1];
    bool answering = false, reporting = false, filling = false;
    std::string answer;
    long delay_ms = 0, read_after_ms = 0;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--report") {
            reporting = true;
        } else if (option == "--fill") {
            filling = true;
        } else if (value != nullptr && option == "--answer") {
            answering = true;
            answer = value[0] == '@' ? read_file(value + 1) : from_hex(value);
            ++i;
        } else if (value != nullptr && option == "--delay") {
            delay_ms = atol(value);
            ++i;
        } else if (value != nullptr && option == "--read-after") {
            read_after_ms = atol(value);
            ++i;
        } else {
            fprintf(stderr, "fake_daemon: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    // Dies with the test that started it, whatever becomes of that test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::string path(socket_path);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir");
    }

    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof address.sun_path) {
        fprintf(stderr, "fake_daemon: path too long\n");
        return 2;
    }
    strcpy(address.sun_path, socket_path);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    if (filling)
        fill_queue(address);

    if (write(STDOUT_FILENO, "ready\n", 6) != 6)
        fail("write");

    sleep_ms(read_after_ms);

    long requests = 0;
    char request[65536];
    while (wait_for(fd, -1)) {
        sockaddr_un client{};
        socklen_t client_length = sizeof client;
        ssize_t n = recvfrom(fd, request, sizeof request, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&client), &client_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail("recvfrom");
        }
        // Datagrams from an unbound sender, such as the queue filler's,
        // cannot be answered and are not requests.
        if (client_length <= sizeof(sa_family_t))
            continue;
        ++requests;
        if (!answering && !reporting)
            continue;
        std::string reply =
            reporting ? describe(request, static_cast<size_t>(n), client, client_length) : answer;
        if (delay_ms > 0)
            sleep_ms(delay_ms);
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&client), client_length);
    }

    std::string summary = "requests=" + std::to_string(requests) + "\n";
    if (write(STDOUT_FILENO, summary.data(), summary.size()) < 0) {
    }
    unlink(socket_path);
    return 0;
}
