// Decoding of the daemon's STATUS reply into the status table.
#include "supstat.h"

#include <string.h>

extern "C" {
#include <lua.h>
}

namespace supstat {

namespace {

// Each stored field ends with a line feed, so there are at most as many
// fields as line feeds before the text's end.
int count_reply_fields(const char *reply)
{
    int count = 0;
    for (const char *line_feed = strchr(reply, '\n'); line_feed != nullptr;
         line_feed = strchr(line_feed + 1, '\n'))
        ++count;
    return count;
}

}  // namespace

// Every "name=value\n" becomes one field. The key runs from the current
// position to the next '=' wherever it is (a line without '=' is therefore
// the start of the next key), the value to the first line feed after it.
// A last pair without a line feed is not stored, and the text ends at its
// first zero byte. The table is made with room for every field the reply
// can hold, so that it never grows while it is filled.
void push_status_table(lua_State *L, const char *reply)
{
    lua_createtable(L, 0, count_reply_fields(reply));
    const char *position = reply;
    for (;;) {
        const char *equals = strchr(position, '=');
        if (equals == nullptr)
            return;
        const char *line_feed = strchr(equals + 1, '\n');
        if (line_feed == nullptr)
            return;
        lua_pushlstring(L, position, static_cast<size_t>(equals - position));
        lua_pushlstring(L, equals + 1, static_cast<size_t>(line_feed - equals - 1));
        lua_rawset(L, -3);
        position = line_feed + 1;
    }
}

}  // namespace supstat
