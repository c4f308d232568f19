// The watch of a daemon: its process and its socket file. A daemon that
// closes an interface's socket while its process goes on is so noticed as
// soon as the file goes.
#include "exchange/watch.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {

void init_watch(DaemonWatch &watch)
{
    watch.process_fd = -1;
    watch.file_fd = -1;
    watch.file_watch = -1;
}

int watch_process(DaemonWatch &watch, pid_t pid)
{
#ifdef SYS_pidfd_open
    if (watch.process_fd >= 0 || pid <= 0)
        return -1;
    // Close-on-exec, as every pidfd is.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return -1;
    watch.process_fd = fd;
    return fd;
#else
    (void)watch;
    (void)pid;
    return -1;
#endif
}

int watch_socket_file(DaemonWatch &watch, int client_fd)
{
    sockaddr_un daemon_address{};
    socklen_t length = sizeof daemon_address - 1;
    if (watch.file_watch >= 0 || getpeername(client_fd, reinterpret_cast<sockaddr *>(&daemon_address), &length) != 0
        || length <= sizeof(sa_family_t) || daemon_address.sun_path[0] == '\0')
        return -1;
    int made = -1;
    if (watch.file_fd < 0) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return -1;
        watch.file_fd = fd;
        made = fd;
    }
    watch.file_watch = inotify_add_watch(watch.file_fd, daemon_address.sun_path,
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
    return made;
}

void drain_file_watch(const DaemonWatch &watch)
{
    // A watch of a file names nothing: each event is a bare header.
    alignas(inotify_event) char events[16 * sizeof(inotify_event)];
    while (watch.file_fd >= 0 && read(watch.file_fd, events, sizeof events) > 0) {
    }
}

void unwatch_daemon(DaemonWatch &watch)
{
    if (watch.process_fd >= 0)
        close(watch.process_fd);
    watch.process_fd = -1;
    if (watch.file_watch >= 0)
        inotify_rm_watch(watch.file_fd, watch.file_watch);
    watch.file_watch = -1;
    // The kernel's word of the watch's removal.
    drain_file_watch(watch);
}

void close_watch(DaemonWatch &watch)
{
    unwatch_daemon(watch);
    if (watch.file_fd >= 0)
        close(watch.file_fd);
    watch.file_fd = -1;
}

}  // namespace supstat
