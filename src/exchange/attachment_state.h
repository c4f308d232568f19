// What an attachment and its readers are made of: shared by
// attachment.cpp (the link, the socket, the siblings) and readers.cpp
// (the monitors' descriptors and cursors), and by nothing else.
#ifndef SUPSTAT_EXCHANGE_ATTACHMENT_STATE_H
#define SUPSTAT_EXCHANGE_ATTACHMENT_STATE_H

#include "exchange/attachment.h"
#include "exchange/watch.h"

#include <net/if.h>

namespace supstat {

struct MonitorReader;

struct Attachment {
    Link state;  // set by next_link's steps only
    Client client;
    const Daemon *daemon;
    const LinkTiming *timing;
    const char *unsent;  // a request that waits for room in the daemon's queue
    timespec due;        // the link's next step
    timespec answer_by;  // the awaited answer's deadline
    int unread_fd;       // an eventfd, always writable: a monitor's
                         // descriptor polls it while the monitor has
                         // records it has not read
    DaemonWatch watch;
    MonitorReader *readers;  // the monitors that read it
    int reader_count;
    Attachment *previous;  // the open attachments of the same interface
    Attachment *next;      // in the state (more than a hundred monitors)
    char ifname[IFNAMSIZ];
    Ring ring;
};

// What a monitor's caller has been told of the link, and what it is owed
// after it fell behind the ring.
enum class Heard {
    attached,                // holds it attached
    detached,                // holds it detached
    owes_detached,           // to be told MONITOR-DETACHED
    owes_detached_attached,  // MONITOR-DETACHED, then MONITOR-ATTACHED
    owes_attached,           // MONITOR-ATTACHED
};

// One monitor: its own descriptor (an epoll instance that holds the
// attachment's socket, its daemon's pidfd and file watch and, while the
// monitor has records to read, the attachment's eventfd), and where it is
// in the ring.
struct MonitorReader {
    Attachment *attachment;  // nullptr: closed
    MonitorReader *previous;
    MonitorReader *next;
    int fd;
    RingCursor cursor;
    bool polls_unread;  // the eventfd is among what `fd` polls
    Heard heard;
};

// Both are plain data, made in their storage by setting every field
// (init_attachment, init_reader).
static_assert(sizeof(Attachment) <= sizeof(AttachmentStorage), "an attachment fits its storage");
static_assert(alignof(Attachment) <= alignof(AttachmentStorage), "an attachment's storage is aligned for it");
static_assert(sizeof(MonitorReader) <= sizeof(ReaderStorage), "a reader fits its storage");
static_assert(alignof(MonitorReader) <= alignof(ReaderStorage), "a reader's storage is aligned for it");

inline Attachment &attachment_in(AttachmentStorage &storage)
{
    return *reinterpret_cast<Attachment *>(&storage);
}
inline const Attachment &attachment_in(const AttachmentStorage &storage)
{
    return *reinterpret_cast<const Attachment *>(&storage);
}
inline MonitorReader &reader_in(ReaderStorage &storage)
{
    return *reinterpret_cast<MonitorReader *>(&storage);
}
inline const MonitorReader &reader_in(const ReaderStorage &storage)
{
    return *reinterpret_cast<const MonitorReader *>(&storage);
}

// attachment.cpp: takes `event` through the link's protocol (next_link)
// and does what it says.
void take_event(Attachment &attachment, LinkEvent event, pid_t sender = 0);

// attachment.cpp: closes the attachment, where it is open.
void close_attachment(Attachment &attachment);

// attachment.cpp: opens a closed attachment's socket (connected), beside
// `sibling`; connects a lost one again (connected). Leaves nothing open
// unless it is ready.
Setup open_link(Attachment &attachment, Attachment *sibling);
bool reconnect_link(Attachment &attachment);

// attachment.cpp: looks once at the attachment, for a monitor that has
// read all the ring held (what the socket holds, whether the daemon's
// process ended or its file changed, and the step that is due), and the
// same for the interface's first attachment where its check is due: its
// own monitors may not be looked at at all. `datagram` is room for one.
void take_in(Attachment &attachment, ReplyBuffer &datagram);

// attachment.cpp: the earlier of the attachment's next step and the
// first one's: a monitor looked at alone takes the check of all when it
// is due.
const timespec &next_step(const Attachment &attachment);

// readers.cpp: every monitor with records it has not read is made
// readable; a descriptor the attachment comes to watch is put in every
// monitor's; the readers are closed (the attachment is closing).
void wake_readers(Attachment &attachment);
void poll_in_every(const Attachment &attachment, int fd);
void detach_readers(Attachment &attachment);

}  // namespace supstat

#endif
