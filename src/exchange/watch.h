// The watch of an attachment's daemon (watch.cpp): a pidfd of its process,
// readable once the process has ended, and an inotify instance watching
// its socket file (removed, moved, its links or owner changed), readable
// once it changed. Both are polled by every monitor of the attachment.
#ifndef SUPSTAT_EXCHANGE_WATCH_H
#define SUPSTAT_EXCHANGE_WATCH_H

#include <sys/types.h>

namespace supstat {

struct DaemonWatch {
    int process_fd;  // a pidfd of the daemon's process; -1: none
    int file_fd;     // the inotify instance; -1: none
    int file_watch;  // its watch of the socket file; -1: none
};

// A watch of nothing.
void init_watch(DaemonWatch &watch);

// Watches the process `pid` (as the kernel gave it with the daemon's OK):
// the pidfd made, for the monitors to poll, or -1 where none was made
// (one is held already, the kernel has no pidfd, or the process is not in
// sight).
int watch_process(DaemonWatch &watch, pid_t pid);

// Watches the socket file that the client socket `client_fd` is connected
// to, where the caller may read it: the inotify instance where it was made
// now, for the monitors to poll, or -1. The instance lives as long as the
// watch: closing one that held a watch waits for the kernel's grace period
// (milliseconds), which a loss must not spend.
int watch_socket_file(DaemonWatch &watch, int client_fd);

// Reads what the file's watch has told.
void drain_file_watch(const DaemonWatch &watch);

// Ends the watch of the process (its pidfd closed, which takes it out of
// every monitor's descriptor) and of the file (the instance kept).
void unwatch_daemon(DaemonWatch &watch);

// Closes all of it.
void close_watch(DaemonWatch &watch);

}  // namespace supstat

#endif
