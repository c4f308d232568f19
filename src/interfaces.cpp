// interfaces(): the interfaces that have a daemon now, found in the
// daemons' control directories: every socket there whose name an
// interface can have and that a daemon listens on (a connect() tells;
// nothing is sent). The directories are read with getdents64 into the
// stack and the names kept there, in order, until every descriptor is
// closed: only then are the Lua tables made. What the caller was not
// allowed to open or connect to, and a list cut at its limit, are told
// beside them.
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
// in order, and is told the list was cut.
constexpr size_t MOST_INTERFACES = 256;

struct Names {
    char name[MOST_INTERFACES][IFNAMSIZ];  // sorted
    size_t count;
    bool cut;
    // The first path the caller was refused (EACCES, EPERM), and its
    // group (-1 where it cannot be told).
    char denied[CLIENT_PATH_CAPACITY];
    long denied_group;
};

void note_denied(Names &names, const char *path)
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
void for_each_entry(const char *path, Names &names, OnEntry on_entry)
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
bool listened_on(int probe, const char *path, Names &names)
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
void add_name(Names &names, const char *name)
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

// The interfaces of `daemon`: DIR/IFNAME, and for a daemon that has that
// form DIR-IFNAME/IFNAME.
void find_interfaces(const Daemon &daemon, int probe, Names &names)
{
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

// Pushes `names` as an array, sorted.
void push_sorted(lua_State *L, const Names &names)
{
    lua_createtable(L, static_cast<int>(names.count), 0);
    for (size_t i = 0; i < names.count; ++i) {
        lua_pushstring(L, names.name[i]);
        lua_rawseti(L, -2, static_cast<int>(i) + 1);
    }
}

// Pushes what is to be told of `names` beyond them: {cut, denied, group}.
void push_notes(lua_State *L, const Names &names)
{
    lua_createtable(L, 0, 3);
    if (names.cut) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "cut");
    }
    if (names.denied[0] != '\0') {
        lua_pushstring(L, names.denied);
        lua_setfield(L, -2, "denied");
        if (names.denied_group >= 0) {
            lua_pushinteger(L, static_cast<lua_Integer>(names.denied_group));
            lua_setfield(L, -2, "group");
        }
    }
}

// supstat.interfaces() -> {wpa_supplicant = {...}, hostapd = {...}}, each
// an array of interface names, sorted; empty arrays where there are none
// or the caller may see none. Then, where there is something to tell,
// {DAEMON = {cut = true, denied = PATH, group = GID}}: a list cut at its
// limit, and the first path the caller was not allowed to open or
// connect to (with its group); nothing where all is told.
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
        found[i].cut = false;
        found[i].denied[0] = '\0';
        found[i].denied_group = -1;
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
    bool told = false;
    for (int i = 0; i < 2; ++i) {
        if (!found[i].cut && found[i].denied[0] == '\0')
            continue;
        if (!told)
            lua_createtable(L, 0, 2);
        told = true;
        push_notes(L, found[i]);
        lua_setfield(L, -2, daemons[i]->name);
    }
    return told ? 2 : 1;
}

}  // namespace

void register_interfaces(lua_State *L)
{
    lua_pushcfunction(L, list_interfaces);
    lua_setfield(L, -2, "interfaces");
}

}  // namespace supstat
