// The decodings of the daemons' replies.
#include "exchange/decoding.h"

#include <string.h>

namespace supstat {

namespace {

// Every "name=value\n" is one field. The key runs from the current
// position to the next '=' wherever it is (a line without '=' is therefore
// the start of the next key), the value to the first line feed after it.
// A last pair without a line feed is not a field, and the text ends at its
// first zero byte. Calls on_field(key, key_length, value, value_length)
// for each.
template <typename OnField>
void for_each_field(const char *reply, OnField on_field)
{
    const char *position = reply;
    for (;;) {
        const char *equals = strchr(position, '=');
        if (equals == nullptr)
            return;
        const char *line_feed = strchr(equals + 1, '\n');
        if (line_feed == nullptr)
            return;
        on_field(position, static_cast<size_t>(equals - position), equals + 1,
                 static_cast<size_t>(line_feed - equals - 1));
        position = line_feed + 1;
    }
}

// The most names told apart for a table's room: a reply with more fields
// than any daemon writes (a hostile one's) begins with this much room and
// grows as it is filled.
constexpr int MOST_NAMES_COUNTED = 128;

// The number of different names among the reply's fields, up to
// MOST_NAMES_COUNTED: a name that is repeated takes one place in the
// table, however often it comes.
int distinct_names(const char *reply)
{
    struct Name {
        const char *key;
        size_t length;
    };
    Name names[MOST_NAMES_COUNTED];
    int count = 0;
    for_each_field(reply, [&](const char *key, size_t key_length, const char *, size_t) {
        if (count == MOST_NAMES_COUNTED)
            return;
        for (int i = 0; i < count; ++i)
            if (names[i].length == key_length && memcmp(names[i].key, key, key_length) == 0)
                return;
        names[count++] = {key, key_length};
    });
    return count;
}

// The table is begun with room for the different names the reply holds,
// so that it never grows while it is filled (but for a hostile reply of
// more names than any daemon sends), and a reply of line feeds alone
// makes no room at all.
void decode_fields(const Decoding &, const char *reply, const TableSink &sink)
{
    sink.begin_table(sink.context, 0, distinct_names(reply));
    for_each_field(reply, [&](const char *key, size_t key_length, const char *value, size_t value_length) {
        sink.field(sink.context, key, key_length, value, value_length);
    });
}

size_t no_refusal(const Decoding &, const char *)
{
    return 0;
}

size_t refusal_word(const Decoding &, const char *reply)
{
    return refusal_length(reply);
}

}  // namespace

const Decoding FIELDS = {no_refusal, decode_fields, nullptr, nullptr};
const Decoding FIELDS_OR_REFUSAL = {refusal_word, decode_fields, nullptr, nullptr};

// A header alone is an answer without rows; a reply that does not begin
// with the header is a refusal, its first line the word (an empty reply
// is an answer without rows).
size_t rows_refusal(const Decoding &decoding, const char *reply)
{
    if (reply[0] == '\0' || strncmp(reply, decoding.header, strlen(decoding.header)) == 0)
        return 0;
    size_t line = strcspn(reply, "\n");
    return line > 0 ? line : 1;
}

// The rows under the header line: each line up to its line feed (a last
// line without one is no row), split at its tabs into the columns named in
// `columns` ("id ssid "): a column the line lacks is an empty string, and
// what lies past the last column is left out.
void decode_rows(const Decoding &decoding, const char *reply, const TableSink &sink)
{
    const char *header_end = strchr(reply, '\n');
    int count = 0;
    for (const char *line = header_end; line != nullptr && (line = strchr(line + 1, '\n')) != nullptr;)
        ++count;
    sink.begin_table(sink.context, count, 0);
    if (header_end == nullptr)
        return;
    int index = 0;
    for (const char *line = header_end + 1;;) {
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            return;
        sink.begin_table(sink.context, 0, 4);
        const char *field = line;
        for (const char *name = decoding.columns; *name != '\0';) {
            const char *name_end = strchr(name, ' ');
            if (name_end == nullptr)
                break;
            const void *tab = memchr(field, '\t', static_cast<size_t>(end - field));
            const char *field_end = tab != nullptr ? static_cast<const char *>(tab) : end;
            sink.field(sink.context, name, static_cast<size_t>(name_end - name), field,
                       static_cast<size_t>(field_end - field));
            field = field_end < end ? field_end + 1 : end;
            name = name_end + 1;
        }
        sink.end_row(sink.context, ++index);
        line = end + 1;
    }
}

size_t refusal_length(const char *reply)
{
    size_t length = strlen(reply);
    if (length > 0 && reply[length - 1] == '\n')
        --length;
    if (length == 0 || strcspn(reply, "=\n") < length)
        return 0;
    return length;
}

}  // namespace supstat
