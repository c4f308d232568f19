// interfaces(): the interfaces that have a daemon now, found in the
// daemons' control directories: every socket there whose name an
// interface can have and that a daemon listens on (a connect() tells;
// nothing is sent). The directories are read with getdents64 into the
// stack and the names kept there until every descriptor is closed: only
// then are the Lua tables made.
#include "lua_binding.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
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

// The most interfaces listed for one daemon (the names of both daemons
// are kept on the stack, 8 KiB); a machine with more gets the first ones
// in the directory's order.
constexpr size_t MOST_INTERFACES = 256;

struct Names {
    char name[MOST_INTERFACES][IFNAMSIZ];
    size_t count;
};

// The kernel's record of a directory entry (linux_dirent64).
struct DirectoryEntry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls on_entry(name) for each entry of the directory `path`, "." and ".."
// left out; nothing where it cannot be read.
template <typename OnEntry>
void for_each_entry(const char *path, OnEntry on_entry)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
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
// socket nobody holds any more, is none.
bool listened_on(int probe, const char *path)
{
    struct stat file {};
    if (lstat(path, &file) != 0 || !S_ISSOCK(file.st_mode))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (snprintf(address.sun_path, sizeof address.sun_path, "%s", path) >= static_cast<int>(sizeof address.sun_path))
        return false;
    return connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

void add_name(Names &names, const char *name)
{
    for (size_t i = 0; i < names.count; ++i)
        if (strcmp(names.name[i], name) == 0)
            return;
    if (names.count < MOST_INTERFACES)
        snprintf(names.name[names.count++], IFNAMSIZ, "%s", name);
}

// A daemon's global control socket (hostapd -g DIR/global) bears a name
// that is no interface's where no interface has it.
bool interface_name(const char *name)
{
    return is_interface_name(name, strlen(name)) && (strcmp(name, "global") != 0 || if_nametoindex(name) != 0);
}

// The interfaces of `daemon`: DIR/IFNAME, and for a daemon that has that
// form DIR-IFNAME/IFNAME.
void find_interfaces(const Daemon &daemon, int probe, Names &names)
{
    names.count = 0;
    char path[CLIENT_PATH_CAPACITY];
    for_each_entry(daemon.directory, [&](const char *name) {
        if (interface_name(name)
            && snprintf(path, sizeof path, "%s/%s", daemon.directory, name) < static_cast<int>(sizeof path)
            && listened_on(probe, path))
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
    for_each_entry(parent, [&](const char *name) {
        if (strncmp(name, prefix, prefix_length) != 0 || name[prefix_length] != '-')
            return;
        const char *ifname = name + prefix_length + 1;
        if (interface_name(ifname)
            && snprintf(path, sizeof path, "%s/%s/%s", parent, name, ifname) < static_cast<int>(sizeof path)
            && listened_on(probe, path))
            add_name(names, ifname);
    });
}

// Pushes `names` as an array, sorted.
void push_sorted(lua_State *L, Names &names)
{
    for (size_t i = 1; i < names.count; ++i) {
        char moved[IFNAMSIZ];
        memcpy(moved, names.name[i], IFNAMSIZ);
        size_t j = i;
        for (; j > 0 && strcmp(names.name[j - 1], moved) > 0; --j)
            memcpy(names.name[j], names.name[j - 1], IFNAMSIZ);
        memcpy(names.name[j], moved, IFNAMSIZ);
    }
    lua_createtable(L, static_cast<int>(names.count), 0);
    for (size_t i = 0; i < names.count; ++i) {
        lua_pushstring(L, names.name[i]);
        lua_rawseti(L, -2, static_cast<int>(i) + 1);
    }
}

// supstat.interfaces() -> {wpa_supplicant = {...}, hostapd = {...}}, each
// an array of interface names, sorted; empty arrays where there are none
// or the caller may see none.
int list_interfaces(lua_State *L)
{
    Names found[2];
    const Daemon *daemons[2] = {&WPA_SUPPLICANT, &HOSTAPD};
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) {
        collect_descriptors(L);
        probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    for (int i = 0; i < 2; ++i) {
        found[i].count = 0;
        if (probe >= 0)
            find_interfaces(*daemons[i], probe, found[i]);
    }
    if (probe >= 0)
        close(probe);
    lua_createtable(L, 0, 2);
    for (int i = 0; i < 2; ++i) {
        push_sorted(L, found[i]);
        lua_setfield(L, -2, daemons[i]->name);
    }
    return 1;
}

}  // namespace

void register_interfaces(lua_State *L)
{
    lua_pushcfunction(L, list_interfaces);
    lua_setfield(L, -2, "interfaces");
}

}  // namespace supstat
