// An interface's link as the kernel tells it: two small reads and an
// access(), no daemon asked.
#include "exchange/kernel_link.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

namespace supstat {
namespace {

// Reads the first line of /sys/class/net/IFNAME/ATTRIBUTE into `text`
// (at most `capacity` - 1 bytes, its line feed left out): its length, or
// -1 where the kernel gives none (no such interface, or no carrier to
// tell while the interface is down).
ssize_t read_attribute(const char *ifname, const char *attribute, char *text, size_t capacity)
{
    char path[64];
    if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, attribute) >= static_cast<int>(sizeof path))
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, text, capacity - 1);
    close(fd);
    if (got < 0)
        return -1;
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\0'))
        --got;
    text[got] = '\0';
    return got;
}

}  // namespace

bool read_kernel_link(const char *ifname, KernelLink &link)
{
    if (read_attribute(ifname, "operstate", link.operstate, sizeof link.operstate) < 0)
        return false;
    char carrier[8];
    link.carrier_told = read_attribute(ifname, "carrier", carrier, sizeof carrier) == 1;
    link.carrier = link.carrier_told && carrier[0] == '1';
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/phy80211", ifname);
    link.wireless = access(path, F_OK) == 0;
    return true;
}

}  // namespace supstat
