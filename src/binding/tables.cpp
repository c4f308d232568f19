// The decoded replies as Lua tables: the TableSink that builds them.
#include "binding/binding.h"

namespace supstat {

namespace {

// The new table stays on top of the stack, where set_field and end_row expect it.
void begin_table(void *context, int array_size, int record_size)
{
    lua_createtable(static_cast<lua_State *>(context), array_size, record_size);
}

void set_field(void *context, const char *key, size_t key_length, const char *value, size_t value_length)
{
    auto *L = static_cast<lua_State *>(context);
    lua_pushlstring(L, key, key_length);
    lua_pushlstring(L, value, value_length);
    // With key and value pushed, the table is at -3; a repeated key keeps its last value.
    lua_rawset(L, -3);
}

void end_row(void *context, int index)
{
    // Pops the finished row, so its parent is on top again for the next one.
    lua_rawseti(static_cast<lua_State *>(context), -2, index);
}

}  // namespace

// Callers such as add_list_entry count on one net push, the outermost table.
void push_answer(lua_State *L, const Decoding &decoding, const char *reply)
{
    const TableSink sink = {L, begin_table, set_field, end_row};
    decoding.decode(decoding, reply, sink);
}

void push_status_table(lua_State *L, const char *reply)
{
    push_answer(L, FIELDS, reply);
}

}  // namespace supstat
