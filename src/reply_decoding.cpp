// Decoding of the daemons' name=value replies into tables, and the
// telling of a refusal.
#include "supstat.h"

#include <string.h>

extern "C" {
#include <lua.h>
}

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

}  // namespace

// The table is made with room for exactly the fields the reply holds (a
// repeated name counts each time), so that it never grows while it is
// filled and a reply of line feeds alone makes no room at all.
void push_status_table(lua_State *L, const char *reply)
{
    int count = 0;
    for_each_field(reply, [&](const char *, size_t, const char *, size_t) { ++count; });
    lua_createtable(L, 0, count);
    for_each_field(reply, [&](const char *key, size_t key_length, const char *value, size_t value_length) {
        lua_pushlstring(L, key, key_length);
        lua_pushlstring(L, value, value_length);
        lua_rawset(L, -3);
    });
}

namespace {

// The rows under the header line: each line up to its line feed (a last
// line without one is no row), split at its tabs into the columns named in
// `columns` ("id ssid "): a column the line lacks is an empty string, and
// what lies past the last column is left out.
void push_rows_table(lua_State *L, const char *reply, const char *columns)
{
    const char *header_end = strchr(reply, '\n');
    int count = 0;
    for (const char *line = header_end; line != nullptr && (line = strchr(line + 1, '\n')) != nullptr;)
        ++count;
    lua_createtable(L, count, 0);
    if (header_end == nullptr)
        return;
    int index = 0;
    for (const char *line = header_end + 1;;) {
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            return;
        lua_createtable(L, 0, 4);
        const char *field = line;
        for (const char *name = columns; *name != '\0';) {
            const char *name_end = strchr(name, ' ');
            if (name_end == nullptr)
                break;
            const void *tab = memchr(field, '\t', static_cast<size_t>(end - field));
            const char *field_end = tab != nullptr ? static_cast<const char *>(tab) : end;
            lua_pushlstring(L, name, static_cast<size_t>(name_end - name));
            lua_pushlstring(L, field, static_cast<size_t>(field_end - field));
            lua_rawset(L, -3);
            field = field_end < end ? field_end + 1 : end;
            name = name_end + 1;
        }
        lua_rawseti(L, -2, ++index);
        line = end + 1;
    }
}

}  // namespace

size_t answer_refusal(const Question &question, const char *reply)
{
    switch (question.answer) {
    case Answer::fields:
        break;
    case Answer::rows:
        // A header alone is an answer without rows.
        if (strncmp(reply, question.header, strlen(question.header)) == 0)
            break;
        return refusal_length(reply);
    case Answer::fields_or_refusal:
    case Answer::list:
        return refusal_length(reply);
    }
    return 0;
}

void push_answer_table(lua_State *L, const Question &question, const char *reply)
{
    if (question.answer == Answer::rows)
        push_rows_table(L, reply, question.columns);
    else
        push_status_table(L, reply);
}

size_t refusal_length(const char *reply)
{
    size_t length = strlen(reply);
    if (length > 0 && reply[length - 1] == '\n')
        --length;
    if (length == 0 || memchr(reply, '=', length) != nullptr || memchr(reply, '\n', length) != nullptr)
        return 0;
    return length;
}

}  // namespace supstat
