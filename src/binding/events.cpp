// parse_event(): an event's text (what a monitor's read() gives, or any
// text) as its name and a table of its fields (exchange/event.h).
#include "binding/binding.h"

#include "exchange/event.h"

namespace supstat {
namespace {

// parse_event(text) -> the event's name and a table of its fields
// (read_event), every value a string as the daemon wrote it; nil and
// the table where the text names nothing, nil alone for what is no
// string. Never raises but for want of memory.
// The event's table is filled as its words come; its name, which comes
// first, is pushed last.
struct EventTable {
    lua_State *L;
    const char *name;
    size_t name_length;
};

void event_name(void *context, const char *name, size_t length)
{
    auto *table = static_cast<EventTable *>(context);
    table->name = name;
    table->name_length = length;
}

void event_field(void *context, const char *key, size_t key_length, const char *value, size_t value_length)
{
    lua_State *L = static_cast<EventTable *>(context)->L;
    lua_pushlstring(L, key, key_length);
    lua_pushlstring(L, value, value_length);
    lua_rawset(L, -3);
}

int parse_event(lua_State *L)
{
    if (lua_type(L, 1) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    size_t length = 0;
    const char *text = lua_tolstring(L, 1, &length);
    lua_createtable(L, 0, 4);
    EventTable table{L, nullptr, 0};
    read_event(text, length, EventSink{&table, event_name, event_field});
    if (table.name != nullptr)
        lua_pushlstring(L, table.name, table.name_length);
    else
        lua_pushnil(L);
    lua_pushvalue(L, -2);
    return 2;
}

}  // namespace

void register_events(lua_State *L)
{
    lua_pushcfunction(L, parse_event);
    lua_setfield(L, -2, "parse_event");
}

}  // namespace supstat
