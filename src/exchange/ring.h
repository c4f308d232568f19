// The ring of records an attachment keeps (ring.cpp): the events its
// socket brought, and its losses and new attachments, in the order they
// came, each numbered. Every monitor reads it at its own pace from a
// cursor of its own; where the ring is full the oldest record goes, and a
// monitor behind it is told.
#ifndef SUPSTAT_EXCHANGE_RING_H
#define SUPSTAT_EXCHANGE_RING_H

#include "exchange/decoding.h"

#include <stddef.h>

namespace supstat {

// The bytes of the ring.
constexpr size_t RING_BYTES = size_t{64} * 1024;

enum class Record : unsigned char {
    event = 1,      // a datagram
    lost = 2,       // the daemon was lost (or dropped the attachment)
    attached = 3,   // the daemon said OK to a new ATTACH
    cut_event = 4,  // a datagram longer than REPLY_CAPACITY, cut there
};

struct Ring {
    unsigned long long first_record;  // the oldest record kept
    unsigned long long next_record;   // the record written next
    size_t first_offset;              // of the oldest record
    size_t used;                      // bytes in use
    unsigned char bytes[RING_BYTES];
};

// Where a monitor is in the ring: the next record it reads.
struct RingCursor {
    unsigned long long record;
    size_t offset;
};

// An empty ring, its numbers going on from where they were.
void empty_ring(Ring &ring);

// Adds a record of `length` bytes of text (at most REPLY_CAPACITY), the
// oldest dropped to make room.
void append_record(Ring &ring, Record kind, const char *text, size_t length);

// A cursor at the ring's newest end: it reads what comes from now on.
RingCursor newest_cursor(const Ring &ring);

// A cursor at the oldest record kept.
RingCursor oldest_cursor(const Ring &ring);

// Whether the cursor's record is gone: the ring dropped it.
inline bool dropped(const Ring &ring, const RingCursor &cursor)
{
    return cursor.record < ring.first_record;
}

// Whether the cursor's record is not yet written: it has read all.
inline bool at_end(const Ring &ring, const RingCursor &cursor)
{
    return cursor.record >= ring.next_record;
}

// Reads the cursor's record and moves it on: its kind, and its text into
// `text` (zero-terminated; `length` bytes before the zero).
Record read_record(const Ring &ring, RingCursor &cursor, ReplyBuffer &text, size_t &length);

}  // namespace supstat

#endif
