// The attachment that the monitors of one daemon's interface share in a
// Lua state (attachment.cpp, readers.cpp): one client socket for its whole
// life, attached to the daemon's event stream, whose datagrams are read
// into a ring of records that every monitor reads at its own pace, so that
// the daemon sends each event once however many monitors there are. It is
// watched for its daemon's loss (the process ending, its socket file
// changing, a check refused or unanswered) and, after one, its socket is
// connected again to the daemon's socket.
//
// The binding keeps an attachment and each monitor in storage of its own
// (a Lua object's) and reaches them only through the calls below.
#ifndef SUPSTAT_EXCHANGE_ATTACHMENT_H
#define SUPSTAT_EXCHANGE_ATTACHMENT_H

#include "exchange/client.h"
#include "exchange/daemons.h"
#include "exchange/decoding.h"
#include "exchange/link.h"
#include "exchange/ring.h"

#include <stddef.h>
#include <time.h>

namespace supstat {

// The most monitors that share one attachment: the kernel lets one file
// (the attachment's socket) be watched through at most 500 epoll
// instances that an event loop's own epoll holds, and through 100 where
// that loop's instance is itself held by another's (cqueues within
// cqueues). More monitors of one interface make more attachments.
constexpr int MONITORS_PER_ATTACHMENT = 100;

// Room for an attachment, and for a monitor's reader of one, aligned as
// Lua aligns a userdata (for a double, a long or a pointer).
struct AttachmentStorage {
    union {
        unsigned char bytes[RING_BYTES + 512];
        double align_double;
        long long align_long;
        void *align_pointer;
    };
};
struct ReaderStorage {
    union {
        unsigned char bytes[128];
        double align_double;
        long long align_long;
        void *align_pointer;
    };
};

// Makes a closed attachment to the daemon of `ifname` (a valid name), on
// the link's times `timing`.
void init_attachment(AttachmentStorage &attachment, const char *ifname, const Daemon &daemon,
                     const LinkTiming &timing = LINK_TIMING);

// Whether a new monitor of the interface may join the attachment: it is
// closed, has room for one more, or is another process's (a forked
// child's join makes its own of it). Otherwise it is open here, and full.
bool takes_monitor(const AttachmentStorage &attachment);

// Makes `reader` a reader of nothing.
void init_reader(ReaderStorage &reader);

// Opens the attachment's socket where it is closed (beside `sibling`, an
// open attachment of the same interface or nullptr: the first of them
// checks the daemon for all), connects it again at once where it is lost,
// and makes `reader` a monitor of it that reads from its newest record;
// ATTACH is sent without waiting where the attachment was not attached.
// Leaves nothing open unless it is ready (the caller may release
// descriptors and try again where there were none free).
Setup join(AttachmentStorage &attachment, ReaderStorage &reader, AttachmentStorage *sibling);

// Closes the monitor's descriptor, and the attachment with its last
// monitor. A second call does nothing.
void leave(ReaderStorage &reader);

// Closes the attachment, whatever monitors still read it (they are closed
// too): DETACH sent without waiting where it is the caller's and the
// daemon holds it attached, the socket closed and its file removed; in a
// process that did not make it only the descriptors are closed. A second
// call does nothing.
void release_attachment(AttachmentStorage &attachment);

// What a monitor has to tell next: nothing yet, an event (its datagram,
// `length` bytes, zero bytes included, and whether it was `cut`), the
// module's own MONITOR-DETACHED or MONITOR-ATTACHED, or that it is closed.
enum class Next { none, event, detached, attached, closed };
struct Tell {
    Next next;
    size_t length;
    bool cut;
};

// The monitor's next thing to tell, without waiting: at most
// DATAGRAMS_PER_CALL datagrams are taken from the socket, and the link's
// steps taken as they fall due. An event is left in `datagram`.
Tell next_of(ReaderStorage &reader, ReplyBuffer &datagram);

// The same, waiting until `deadline` for something to tell; signals
// neither end the wait nor stretch it.
Tell wait_next(ReaderStorage &reader, ReplyBuffer &datagram, const timespec &deadline);

// Nanoseconds until the link's next step, when the monitor must be looked
// at even without an event (0 once closed).
long long timeout_ns(const ReaderStorage &reader);

// The monitor's descriptor, the same for its whole life: readable while it
// has something to tell or a step to take; -1 once closed.
int reader_fd(const ReaderStorage &reader);

// The link's state (for the unit tests).
Link link_state(const AttachmentStorage &attachment);

}  // namespace supstat

#endif
