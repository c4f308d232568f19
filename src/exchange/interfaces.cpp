// The interfaces that have a daemon now. The directories are read with
// getdents64 into the caller's stack, and every descriptor is closed
// before the caller makes anything of the names.
#include "exchange/interfaces.h"

#include "exchange/names.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace supstat {
namespace {

void note_denied(InterfaceNames &names, const char *path)
{
    if (names.denied[0] != '\0')
        return;
    snprintf(names.denied, sizeof names.denied, "%s", path);
    struct stat file {};
    names.denied_group = stat(path, &file) == 0 ? static_cast<long>(file.st_gid) : -1;
}

// The kernel's record of a directory entry (linux_dirent64).
struct DirectoryEntry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls on_entry(name) for each entry of the directory `path`, "." and ".."
// left out; nothing where it cannot be read, and a refusal noted.
template <typename OnEntry>
void for_each_entry(const char *path, InterfaceNames &names, OnEntry on_entry)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            note_denied(names, path);
        return;
    }
    alignas(DirectoryEntry) char buffer[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            DirectoryEntry entry;
            memcpy(&entry, buffer + offset, offsetof(DirectoryEntry, name));
            if (entry.length == 0)
                break;
            const char *name = buffer + offset + offsetof(DirectoryEntry, name);
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
                on_entry(name);
            offset += entry.length;
        }
    }
    close(fd);
}

// Whether a daemon listens on the socket at `path`: `probe` (a datagram
// socket of no address) connects to it; a file that is no socket, or a
// socket nobody holds any more, is none. A socket the caller may not
// write to is noted as refused.
bool listened_on(int probe, const char *path, InterfaceNames &names)
{
    struct stat file {};
    if (lstat(path, &file) != 0 || !S_ISSOCK(file.st_mode))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (snprintf(address.sun_path, sizeof address.sun_path, "%s", path) >= static_cast<int>(sizeof address.sun_path))
        return false;
    if (connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    if (errno == EACCES || errno == EPERM)
        note_denied(names, path);
    return false;
}

// Keeps `name` in its place in the sorted list; past the limit the last
// in order goes (the list is then cut).
void add_name(InterfaceNames &names, const char *name)
{
    size_t place = 0;
    for (; place < names.count; ++place) {
        int order = strcmp(names.name[place], name);
        if (order == 0)
            return;
        if (order > 0)
            break;
    }
    if (names.count == MOST_INTERFACES) {
        names.cut = true;
        if (place == MOST_INTERFACES)
            return;
        --names.count;
    }
    memmove(names.name[place + 1], names.name[place], (names.count - place) * IFNAMSIZ);
    snprintf(names.name[place], IFNAMSIZ, "%s", name);
    ++names.count;
}

// Sockets that are no network interface's, where no interface bears
// their name: a daemon's global control socket (hostapd -g DIR/global),
// and wpa_supplicant's P2P Device (p2p-dev-IFNAME, beside IFNAME, a radio's
// P2P function with no interface of its own).
constexpr char P2P_DEVICE_PREFIX[] = "p2p-dev-";

bool interface_name(const char *name)
{
    if (!is_interface_name(name, strlen(name)))
        return false;
    bool not_a_link =
        strcmp(name, "global") == 0 || strncmp(name, P2P_DEVICE_PREFIX, sizeof P2P_DEVICE_PREFIX - 1) == 0;
    return !not_a_link || if_nametoindex(name) != 0;
}

}  // namespace

void find_interfaces(const Daemon &daemon, int probe, InterfaceNames &names)
{
    names.count = 0;
    names.cut = false;
    names.denied[0] = '\0';
    names.denied_group = -1;
    if (probe < 0)
        return;
    char path[CLIENT_PATH_CAPACITY];
    for_each_entry(daemon.directory, names, [&](const char *name) {
        if (interface_name(name)
            && snprintf(path, sizeof path, "%s/%s", daemon.directory, name) < static_cast<int>(sizeof path)
            && listened_on(probe, path, names))
            add_name(names, name);
    });
    if (!daemon.per_interface_directory)
        return;
    // DIR's parent, and the prefix of its per-interface directories: DIR
    // cut at its last slash.
    char parent[CLIENT_PATH_CAPACITY];
    snprintf(parent, sizeof parent, "%s", daemon.directory);
    char *slash = strrchr(parent, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    const char *prefix = slash + 1;
    size_t prefix_length = strlen(prefix);
    char directory[CLIENT_PATH_CAPACITY];
    for_each_entry(parent, names, [&](const char *name) {
        if (strncmp(name, prefix, prefix_length) != 0 || name[prefix_length] != '-')
            return;
        const char *ifname = name + prefix_length + 1;
        if (!interface_name(ifname)
            || snprintf(directory, sizeof directory, "%s/%s", parent, name) >= static_cast<int>(sizeof directory)
            || snprintf(path, sizeof path, "%s/%s", directory, ifname) >= static_cast<int>(sizeof path))
            return;
        // A directory the caller may not search hides its socket: told.
        if (faccessat(AT_FDCWD, directory, X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
            note_denied(names, directory);
        else if (listened_on(probe, path, names))
            add_name(names, ifname);
    });
}

}  // namespace supstat
