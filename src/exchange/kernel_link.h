// What the kernel says of an interface's link (kernel_link.cpp), beside
// what its daemon says (a wired port whose cable is out stays "COMPLETED"
// for wpa_supplicant): its operstate and carrier from
// /sys/class/net/IFNAME, read into the caller's stack, and whether it is
// an 802.11 radio's.
#ifndef SUPSTAT_EXCHANGE_KERNEL_LINK_H
#define SUPSTAT_EXCHANGE_KERNEL_LINK_H

namespace supstat {

struct KernelLink {
    char operstate[32];  // "up", "down", "lowerlayerdown", "dormant" ...
    bool carrier_told;   // false while the interface is down
    bool carrier;
    bool wireless;  // it has a phy80211
};

// Reads the link of `ifname` (a valid interface name: the path is always
// one interface's): false where there is no such interface, or where it
// went while it was read. The operstate and carrier are of one moment:
// the operstate is the same read before and after the carrier.
bool read_kernel_link(const char *ifname, KernelLink &link);

}  // namespace supstat

#endif
