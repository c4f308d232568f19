// How a daemon's reply becomes a question's answer, without Lua: the
// name=value fields, the rows under a header line, and the refusal word.
// What a decoding finds it tells a TableSink, which the Lua binding turns
// into tables (binding/tables.cpp).
#ifndef SUPSTAT_EXCHANGE_DECODING_H
#define SUPSTAT_EXCHANGE_DECODING_H

#include <stddef.h>

namespace supstat {

// The daemon's largest reply; the reply buffer holds one more byte for the
// terminating zero.
constexpr size_t REPLY_CAPACITY = 4096;
using ReplyBuffer = char[REPLY_CAPACITY + 1];

// What a decoding finds, told as it goes. begin_table begins a table with
// room for that many array and record entries, inside the one begun
// before it until end_row; field sets a field of the table begun last;
// end_row makes that table the `index`th entry of the one begun before it.
struct TableSink {
    void *context;
    void (*begin_table)(void *context, int array_size, int record_size);
    void (*field)(void *context, const char *key, size_t key_length, const char *value, size_t value_length);
    void (*end_row)(void *context, int index);
};

// How a reply becomes a question's result: `refusal` gives the length of
// the refusal word the reply is (0 where it is an answer), `decode` tells
// the answer's table to a sink. `header` and `columns` are for a decoding
// of rows: how the header line begins, and the names of a row's columns,
// in order, each followed by a space.
struct Decoding {
    size_t (*refusal)(const Decoding &decoding, const char *reply);
    void (*decode)(const Decoding &decoding, const char *reply, const TableSink &sink);
    const char *header;
    const char *columns;
};

// The name=value lines; a refusal is an answer without fields (the empty
// table).
extern const Decoding FIELDS;

// The name=value lines; a refusal (one line without '=') is the daemon's
// word.
extern const Decoding FIELDS_OR_REFUSAL;

// For a decoding of rows: a reply that does not begin with the header is
// a refusal, its first line the word; a header alone, or an empty reply,
// is an answer without rows.
size_t rows_refusal(const Decoding &decoding, const char *reply);

// For a decoding of rows: the tab-separated lines under the header line,
// an array of tables of the columns.
void decode_rows(const Decoding &decoding, const char *reply, const TableSink &sink);

// The length of the refusal `reply` is (one line without '=', such as
// "FAIL" or "UNKNOWN COMMAND"), its line feed left out; 0 for any other.
size_t refusal_length(const char *reply);

}  // namespace supstat

#endif
