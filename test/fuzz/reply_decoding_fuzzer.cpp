// libFuzzer target for the reply decoding. Each input is taken as a
// datagram from the daemon: cut where the receive would stop, terminated,
// decoded into a fresh table, and the table compared with a model that
// reads the text byte by byte instead of searching it.
#include "binding/binding.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

using Fields = std::map<std::string, std::string>;

// Bytes go to the key until an '=', then to the value until a line feed,
// which stores the pair. A pair still open at the end is not stored.
Fields model_fields(const char *text)
{
    Fields fields;
    std::string key, value;
    bool in_value = false;
    for (const char *byte = text; *byte != '\0'; ++byte) {
        if (!in_value) {
            if (*byte == '=')
                in_value = true;
            else
                key += *byte;
        } else if (*byte == '\n') {
            fields[key] = value;
            key.clear();
            value.clear();
            in_value = false;
        } else {
            value += *byte;
        }
    }
    return fields;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "reply decoding disagrees with the model: %s\n", what);
    abort();
}

std::string string_at(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TSTRING)
        fail("a key or value is not a string");
    size_t length = 0;
    const char *bytes = lua_tolstring(L, index, &length);
    return std::string(bytes, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char reply[supstat::REPLY_CAPACITY + 1];
    size_t received = size < supstat::REPLY_CAPACITY ? size : supstat::REPLY_CAPACITY;
    memcpy(reply, data, received);
    reply[received] = '\0';

    // A state per input: each run then frees all it allocates, and the
    // fuzzer's leak check stays quiet unless something really leaks.
    lua_State *L = luaL_newstate();
    if (L == nullptr)
        abort();
    lua_pushliteral(L, "below");
    supstat::push_status_table(L, reply);
    if (lua_gettop(L) != 2 || !lua_istable(L, 2))
        fail("the stack changed");

    Fields expected = model_fields(reply);
    size_t found = 0;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        std::string key = string_at(L, -2), value = string_at(L, -1);
        auto field = expected.find(key);
        if (field == expected.end())
            fail("a field the model does not have");
        if (field->second != value)
            fail("a value differs");
        ++found;
        lua_pop(L, 1);
    }
    if (found != expected.size())
        fail("a field is missing");
    if (memcmp(reply, data, received) != 0)
        fail("the reply buffer was modified");
    lua_close(L);
    return 0;
}
