// The supstat Lua module: the questions' functions (status() and the rest
// of requests.cpp's rows), the check of the interface name that query()
// and the monitors share, and the opener, which registers the query
// (query.cpp) and the monitors (monitor.cpp) too.
#include "supstat.h"

#include <net/if.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace supstat {

// The kernel's own rule for interface names. The name becomes part of a
// socket path, so anything that could leave the daemon's directory or be
// cut short is refused before any socket exists. The kernel's white space
// includes 0xA0, and it turns a '%' into a number when it makes a name, so
// no interface keeps one.
bool is_interface_name(const char *name, size_t length)
{
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '\0' || c == '/' || c == ':' || c == '%' || c == ' ' || (c >= '\t' && c <= '\r')
            || static_cast<unsigned char>(c) == 0xA0)
            return false;
    }
    return true;
}

const char *check_interface_name(lua_State *L)
{
    size_t length = 0;
    const char *ifname = luaL_checklstring(L, 1, &length);
    luaL_argcheck(L, is_interface_name(ifname, length), 1, "invalid interface name");
    return ifname;
}

void collect_descriptors(lua_State *L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
}

}  // namespace supstat

namespace {

// One question's function, the question its upvalue: status(ifname),
// signal(ifname), ap_status(ifname) -> the table of the daemon's fields,
// the empty table and "no answer" when it did not answer in time, nil and
// the daemon's word for a refusal (but from status(), which gives the
// empty table), or nil and the message when it cannot be reached;
// ap_stations(ifname) -> a table of stations, each a table of its fields,
// keyed by its address.
int ask_for_lua(lua_State *L)
{
    const auto &question = *static_cast<const supstat::Question *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *ifname = supstat::check_interface_name(L);
    if (question.list != nullptr)
        return supstat::ask_list(L, ifname, question);

    // Everything that may raise a Lua error happens before the socket is
    // made or after it is released, never while it exists.
    supstat::ReplyBuffer reply;
    bool answered = false;
    supstat::Setup setup = supstat::ask(ifname, question, reply, answered);
    if (setup == supstat::Setup::out_of_descriptors) {
        supstat::collect_descriptors(L);
        setup = supstat::ask(ifname, question, reply, answered);
    }
    if (setup != supstat::Setup::ready) {
        lua_pushnil(L);
        lua_pushstring(L, question.daemon->connect_failure);
        return 2;
    }
    const supstat::Decoding &decoding = *question.decoding;
    size_t refusal = decoding.refusal(decoding, reply);
    if (refusal != 0) {
        lua_pushnil(L);
        lua_pushlstring(L, reply, refusal);
        return 2;
    }
    supstat::push_answer(L, decoding, reply);
    if (answered)
        return 1;
    lua_pushstring(L, supstat::NO_ANSWER);
    return 2;
}

}  // namespace

// The module table holds a function for each question, `questions` (their
// names, in order: what query() asks; and by name, the daemon each asks),
// `query`, `monitor`, `ap_monitor` and `interfaces`; no global is set, on
// any version.
int luaopen_supstat(lua_State *L)
{
#if LUA_VERSION_NUM >= 502
    // A build for another Lua version fails here, with the versions named.
    luaL_checkversion(L);
#endif
    lua_createtable(L, 0, static_cast<int>(supstat::QUESTION_COUNT) + 5);
    lua_createtable(L, static_cast<int>(supstat::QUESTION_COUNT), static_cast<int>(supstat::QUESTION_COUNT));
    for (size_t i = 0; i < supstat::QUESTION_COUNT; ++i) {
        const supstat::Question &question = supstat::QUESTIONS[i];
        lua_pushlightuserdata(L, const_cast<supstat::Question *>(&question));
        lua_pushcclosure(L, ask_for_lua, 1);
        lua_setfield(L, -3, question.name);
        lua_pushstring(L, question.name);
        lua_rawseti(L, -2, static_cast<int>(i) + 1);
        lua_pushstring(L, question.daemon->name);
        lua_setfield(L, -2, question.name);
    }
    lua_setfield(L, -2, "questions");
    supstat::register_objects(L);
    supstat::register_query(L);
    supstat::register_monitor(L);
    supstat::register_interfaces(L);
    return 1;
}
