// An interface's link as the kernel tells it: small reads in the
// interface's own sysfs folder, no daemon asked.
#include "exchange/kernel_link.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace supstat {
namespace {

// How a reading of one attribute went.
enum class Read { told, untold, gone };

// Reads the first line of the attribute `name` of the interface whose
// folder is `folder` into `text` (at most `capacity` - 1 bytes, its line
// feed left out). `untold` where the kernel tells none while the
// interface is down (the carrier: EINVAL); `gone` where the interface is
// no more (its folder, held open, is empty then).
Read read_attribute(int folder, const char *name, char *text, size_t capacity)
{
    int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Read::gone;
    ssize_t got = read(fd, text, capacity - 1);
    int error = errno;
    close(fd);
    if (got < 0)
        return error == EINVAL ? Read::untold : Read::gone;
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\0'))
        --got;
    text[got] = '\0';
    return Read::told;
}

// The most readings of the pair before the kernel is taken at its word:
// each is taken only where the operstate read after the carrier is the
// one read before it.
constexpr int PAIR_READINGS = 4;

}  // namespace

bool read_kernel_link(const char *ifname, KernelLink &link)
{
    char path[64];
    if (snprintf(path, sizeof path, "/sys/class/net/%s", ifname) >= static_cast<int>(sizeof path))
        return false;
    // The folder held open is that interface's for as long as it is: one
    // of the same name made after it has another, and what is read here is
    // the first's, or nothing.
    int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    bool there = read_attribute(folder, "operstate", link.operstate, sizeof link.operstate) == Read::told;
    for (int reading = 0; there && reading < PAIR_READINGS; ++reading) {
        char carrier[8];
        Read told = read_attribute(folder, "carrier", carrier, sizeof carrier);
        char again[sizeof link.operstate];
        there = told != Read::gone && read_attribute(folder, "operstate", again, sizeof again) == Read::told;
        link.carrier_told = told == Read::told && strlen(carrier) == 1;
        link.carrier = link.carrier_told && carrier[0] == '1';
        if (!there || strcmp(again, link.operstate) == 0)
            break;
        memcpy(link.operstate, again, sizeof again);
    }
    link.wireless = there && faccessat(folder, "phy80211", F_OK, 0) == 0;
    close(folder);
    return there;
}

}  // namespace supstat
