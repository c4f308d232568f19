// The ring of records: a record is its text's length (two bytes, low
// first), its kind, then its text, wrapping round the ring's end.
#include "exchange/ring.h"

#include <string.h>

namespace supstat {
namespace {

constexpr size_t RECORD_HEADER = 3;

static_assert(REPLY_CAPACITY < 65536, "a record's length takes two bytes");
// An emptied ring has room for any record of up to REPLY_CAPACITY bytes, so the dropping loop in
// append_record comes to an end.
static_assert(RING_BYTES >= 2 * (RECORD_HEADER + REPLY_CAPACITY), "the ring holds the longest record");

// Needs `offset` below RING_BYTES and `length` no more than it. Three bytes at offset 65534 go two
// to the end and one to the start; where nothing wraps, the second copy is of zero bytes.
void copy_in(Ring &ring, size_t offset, const void *bytes, size_t length)
{
    const auto *from = static_cast<const unsigned char *>(bytes);
    size_t first = RING_BYTES - offset < length ? RING_BYTES - offset : length;
    memcpy(ring.bytes + offset, from, first);
    memcpy(ring.bytes, from + first, length - first);
}

void copy_out(const Ring &ring, size_t offset, void *bytes, size_t length)
{
    auto *to = static_cast<unsigned char *>(bytes);
    size_t first = RING_BYTES - offset < length ? RING_BYTES - offset : length;
    memcpy(to, ring.bytes + offset, first);
    memcpy(to + first, ring.bytes, length - first);
}

// The offset `length` bytes on from `offset`, round the ring's end.
size_t offset_after(size_t offset, size_t length)
{
    return (offset + length) % RING_BYTES;
}

// The record at `offset`: its kind, and its text's length.
Record record_at(const Ring &ring, size_t offset, size_t &length)
{
    unsigned char header[RECORD_HEADER];
    copy_out(ring, offset, header, sizeof header);
    // A length of 300 is kept as 44 and 1, read back as 44 + 256.
    length = header[0] | static_cast<size_t>(header[1]) << 8;
    return static_cast<Record>(header[2]);
}

}  // namespace

void empty_ring(Ring &ring)
{
    ring.first_record = ring.next_record;
    ring.first_offset = 0;
    ring.used = 0;
}

void append_record(Ring &ring, Record kind, const char *text, size_t length)
{
    size_t total = RECORD_HEADER + length;
    // Whole records go, oldest first, so first_offset stays on a header. Cursors are not touched:
    // one left behind shows by its number, below first_record.
    while (ring.used + total > RING_BYTES) {
        size_t oldest = 0;
        record_at(ring, ring.first_offset, oldest);
        ring.first_offset = offset_after(ring.first_offset, RECORD_HEADER + oldest);
        ring.used -= RECORD_HEADER + oldest;
        ++ring.first_record;
    }
    // Dropping does not move this place, as first_offset gains what `used` loses. From 65000 with
    // 1000 in use it is 66000 - 65536 = 464.
    size_t at = offset_after(ring.first_offset, ring.used);
    const unsigned char header[RECORD_HEADER] = {static_cast<unsigned char>(length & 0xff),
                                                 static_cast<unsigned char>(length >> 8),
                                                 static_cast<unsigned char>(kind)};
    copy_in(ring, at, header, sizeof header);
    // A record with no text may come with a null `text`.
    if (length > 0)
        copy_in(ring, offset_after(at, RECORD_HEADER), text, length);
    ring.used += total;
    ++ring.next_record;
}

RingCursor newest_cursor(const Ring &ring)
{
    return RingCursor{ring.next_record, offset_after(ring.first_offset, ring.used)};
}

RingCursor oldest_cursor(const Ring &ring)
{
    return RingCursor{ring.first_record, ring.first_offset};
}

// The caller first rules out dropped() and at_end(), as next_of does: otherwise the bytes at the
// cursor need not be a header.
Record read_record(const Ring &ring, RingCursor &cursor, ReplyBuffer &text, size_t &length)
{
    Record kind = record_at(ring, cursor.offset, length);
    size_t at = offset_after(cursor.offset, RECORD_HEADER);
    copy_out(ring, at, text, length);
    text[length] = '\0';
    cursor.offset = offset_after(at, length);
    ++cursor.record;
    return kind;
}

}  // namespace supstat
