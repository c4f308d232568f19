// The ring of records: order, wrapping, dropping the oldest, and cursors.
#include "exchange/ring.h"

#include "unit.h"

#include <stdio.h>

using namespace supstat;

namespace {

Ring ring;  // 64 KiB: not on the stack

void fresh()
{
    // Emptying a ring does not set its numbers back, so this is done by hand; the tests share one
    // ring and count its records from 0.
    ring.next_record = 0;
    empty_ring(ring);
}

// A text of `length` bytes that says its number.
size_t numbered(char *text, size_t length, int number)
{
    // The filler letter changes with the number, so a record mixed with its neighbour's bytes
    // would not compare equal.
    memset(text, 'a' + number % 26, length);
    int written = snprintf(text, length, "%d", number);
    // Replaces the zero that snprintf wrote after the digits: number 12 gives "12 mmm...". The
    // space also marks where the number ends.
    if (written > 0 && static_cast<size_t>(written) < length)
        text[written] = ' ';
    return length;
}

}  // namespace

UNIT_TEST(ring, "records come out in order, kind and text as they went in, a zero byte included")
{
    fresh();
    // Taken before anything is appended, so the first record it reads is the first one added
    // below.
    RingCursor cursor = newest_cursor(ring);
    append_record(ring, Record::event, "<3>ONE", 6);
    append_record(ring, Record::lost, nullptr, 0);
    append_record(ring, Record::cut_event, "a\0b", 3);
    append_record(ring, Record::attached, nullptr, 0);
    const struct {
        Record kind;
        const char *text;
        size_t length;
    } rows[] = {
        {Record::event,     "<3>ONE", 6},
        {Record::lost,      "",       0},
        {Record::cut_event, "a\0b",   3},
        {Record::attached,  "",       0},
    };
    ReplyBuffer text;
    for (const auto &row : rows) {
        REQUIRE(!at_end(ring, cursor));
        // A value no row expects, so a record of length 0 passes only if read_record really wrote
        // the length.
        size_t length = 99;
        CHECK(read_record(ring, cursor, text, length) == row.kind);
        CHECK_EQUAL(row.length, length);
        CHECK(memcmp(text, row.text, row.length) == 0);
        CHECK_EQUAL('\0', text[length]);
    }
    CHECK(at_end(ring, cursor));
    CHECK(!dropped(ring, cursor));
}

UNIT_TEST(ring, "a record that wraps round the ring's end reads back whole")
{
    fresh();
    static char text[REPLY_CAPACITY];
    // Records of 4,000 bytes: the 17th wraps round the 64 KiB.
    RingCursor cursor = newest_cursor(ring);
    ReplyBuffer out;
    // 40 records of 4,000 bytes are 160,000, more than twice round the ring, so records wrap at
    // different places. Each is read straight after it is added, before later ones can push it
    // out.
    for (int i = 0; i < 40; ++i) {
        size_t length = numbered(text, 4000, i);
        append_record(ring, Record::event, text, length);
        size_t read = 0;
        CHECK(read_record(ring, cursor, out, read) == Record::event);
        CHECK_EQUAL(length, read);
        CHECK(memcmp(out, text, length) == 0);
    }
    CHECK_EQUAL(40ULL, ring.next_record);
}

UNIT_TEST(ring, "a full ring drops its oldest records: a cursor behind them is dropped, the oldest one reads on")
{
    fresh();
    static char text[REPLY_CAPACITY];
    RingCursor behind = newest_cursor(ring);
    // The longest record a datagram makes, again and again: the ring holds
    // 15 of them.
    for (int i = 0; i < 100; ++i)
        append_record(ring, Record::event, text, numbered(text, REPLY_CAPACITY, i));
    CHECK(dropped(ring, behind));
    CHECK(ring.used <= RING_BYTES);
    // The records are numbered 0 to 99; with the last 15 held, the oldest is 85.
    CHECK_EQUAL(100ULL - 15, ring.first_record);
    RingCursor oldest = oldest_cursor(ring);
    CHECK(!dropped(ring, oldest));
    ReplyBuffer out;
    size_t length = 0;
    int read = 0;
    while (!at_end(ring, oldest)) {
        read_record(ring, oldest, out, length);
        char expected[16];
        // The space after the number makes the whole number match, not just its first digits.
        snprintf(expected, sizeof expected, "%d ", 85 + read);
        CHECK(memcmp(out, expected, strlen(expected)) == 0);
        ++read;
    }
    CHECK_EQUAL(15, read);
}

UNIT_TEST(ring, "emptied, a ring's numbers go on, so that no cursor reads a record twice")
{
    fresh();
    append_record(ring, Record::event, "x", 1);
    append_record(ring, Record::event, "y", 1);
    RingCursor old = oldest_cursor(ring);
    empty_ring(ring);
    CHECK_EQUAL(2ULL, ring.next_record);
    // The old cursor stands at record 0, and the emptied ring goes on from 2. Had the numbers
    // begun again at 0, this cursor would have taken "z" for the record it was waiting to read.
    CHECK(dropped(ring, old));
    CHECK(at_end(ring, newest_cursor(ring)));
    append_record(ring, Record::event, "z", 1);
    RingCursor cursor = oldest_cursor(ring);
    ReplyBuffer out;
    size_t length = 0;
    read_record(ring, cursor, out, length);
    CHECK_TEXT("z", out, length);
    // "z" was given number 2, and reading it moves the cursor to 3.
    CHECK_EQUAL(3ULL, cursor.record);
}
