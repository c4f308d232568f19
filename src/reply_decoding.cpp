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
