// The interfaces that have a daemon now (interfaces.cpp), found in the
// daemons' control directories: every socket there whose name an
// interface can have and that a daemon listens on (a connect() tells;
// nothing is sent). What the caller was not allowed to open or connect
// to, and a list cut at its limit, are told beside them.
#ifndef SUPSTAT_EXCHANGE_INTERFACES_H
#define SUPSTAT_EXCHANGE_INTERFACES_H

#include "exchange/client.h"
#include "exchange/daemons.h"

#include <net/if.h>
#include <stddef.h>

namespace supstat {

// The most interfaces listed for one daemon (the names of every daemon
// are kept on the caller's stack, 4 KiB each); a machine with more gets
// the first ones in order, and is told the list was cut.
constexpr size_t MOST_INTERFACES = 256;

struct InterfaceNames {
    char name[MOST_INTERFACES][IFNAMSIZ];  // sorted
    size_t count;
    bool cut;
    // The first path the caller was refused (EACCES, EPERM), and its
    // group (-1 where it cannot be told).
    char denied[CLIENT_PATH_CAPACITY];
    long denied_group;
};

// Finds the interfaces of `daemon`, DIR/IFNAME and for a daemon that has
// that form DIR-IFNAME/IFNAME, into `names` (emptied first); `probe` is a
// datagram socket of no address, which connects to each socket found.
void find_interfaces(const Daemon &daemon, int probe, InterfaceNames &names);

}  // namespace supstat

#endif
