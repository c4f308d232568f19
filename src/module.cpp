// The supstat Lua module: the questions' functions (status() and the rest
// of requests.cpp's rows), the check of the interface name that query()
// and the monitors share, and the opener, which registers the query
// (query.cpp) and the monitors (monitor.cpp) too.
#include "lua_binding.h"

namespace supstat {

int argument_error(lua_State *L, int arg, const char *function, const char *message)
{
    return luaL_error(L, "bad argument #%d to '%s' (%s)", arg, function, message);
}

const char *check_interface_name(lua_State *L, const char *function)
{
    size_t length = 0;
    int type = lua_type(L, 1);
    const char *ifname = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, 1, &length) : nullptr;
    if (ifname == nullptr) {
        lua_pushfstring(L, "string expected, got %s", luaL_typename(L, 1));
        argument_error(L, 1, function, lua_tostring(L, -1));
    }
    if (!is_interface_name(ifname, length))
        argument_error(L, 1, function, "invalid interface name");
    return ifname;
}

void collect_descriptors(lua_State *L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
}

Setup ask_collecting(lua_State *L, const char *ifname, const Question &question, ReplyBuffer &reply, bool &answered)
{
    Setup setup = ask(ifname, question, reply, answered);
    if (setup == Setup::out_of_descriptors) {
        collect_descriptors(L);
        setup = ask(ifname, question, reply, answered);
    }
    return setup;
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
    const char *ifname = supstat::check_interface_name(L, question.name);
    if (question.list != nullptr || question.pages != nullptr)
        return supstat::ask_list(L, ifname, question);

    // Everything that may raise a Lua error happens before the socket is
    // made or after it is released, never while it exists.
    supstat::ReplyBuffer reply;
    bool answered = false;
    supstat::Setup setup = supstat::ask_collecting(L, ifname, question, reply, answered);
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

// What a question's answer is, for a caller that shows or encodes it: a
// table of fields; "entries", a table of entries by key, each a table of
// fields; "rows", an array of rows, each a table of columns.
const char *shape_of(const supstat::Question &question)
{
    if (question.list != nullptr)
        return "entries";
    return question.decoding->header != nullptr ? "rows" : "fields";
}

}  // namespace

// The module table holds a function for each question, `questions` (their
// names, in order: what query() asks; and by name, the daemon each asks),
// `shapes` (by name, what each answer is: shape_of), `query`, `monitor`,
// `ap_monitor`, `parse_event`, `interfaces`, `link` and the one action,
// `scan`; no global is set, on any version.
int luaopen_supstat(lua_State *L)
{
    // A build for another Lua version fails here, with the versions named.
    supstat::check_lua_version(L);
    lua_createtable(L, 0, static_cast<int>(supstat::QUESTION_COUNT) + 9);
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
    lua_createtable(L, 0, static_cast<int>(supstat::QUESTION_COUNT));
    for (size_t i = 0; i < supstat::QUESTION_COUNT; ++i) {
        lua_pushstring(L, shape_of(supstat::QUESTIONS[i]));
        lua_setfield(L, -2, supstat::QUESTIONS[i].name);
    }
    lua_setfield(L, -2, "shapes");
    supstat::register_objects(L);
    supstat::register_query(L);
    supstat::register_monitor(L);
    supstat::register_interfaces(L);
    supstat::register_link(L);
    supstat::register_action(L);
    return 1;
}
