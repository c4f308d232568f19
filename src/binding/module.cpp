// The supstat Lua module: the opener, which makes the module table; the
// questions' functions (a function for each row of exchange/daemons.cpp's
// questions), and the lists Lua sees of the questions and the daemons;
// and the check of the interface name that every function shares.
#include "binding/binding.h"

#include "exchange/exchange.h"
#include "exchange/names.h"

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

}  // namespace supstat

namespace {

// One question's function, the question its upvalue: status(ifname),
// signal(ifname), ap_status(ifname) ... -> the answer as push_reply gives
// it (status(), whose decoding takes a refusal for an answer without
// fields, gives the empty table for one); a list's as ask_list gives it.
int ask_for_lua(lua_State *L)
{
    const auto &question = *static_cast<const supstat::Question *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *ifname = supstat::check_interface_name(L, question.name);
    if (supstat::in_parts(question))
        return supstat::ask_list(L, ifname, question);

    // Everything that may raise a Lua error happens before the socket is
    // made or after it is released, never while it exists.
    supstat::ReplyBuffer reply;
    bool answered = false;
    supstat::Setup setup = supstat::collecting(L, [&] { return supstat::ask(ifname, question, reply, answered); });
    if (setup != supstat::Setup::ready)
        return supstat::push_outcome(L, supstat::Outcome::unreachable, question);
    return supstat::push_reply(L, question, reply, answered);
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

// supstat.daemons: each daemon in order, and by name, as a table {name,
// directory, per_interface_directory, connect_failure, monitor (the name
// of the function that monitors it; absent where none does)}.
void push_daemons(lua_State *L)
{
    auto count = static_cast<int>(supstat::DAEMON_COUNT);
    lua_createtable(L, count, count);
    for (int i = 0; i < count; ++i) {
        const supstat::Daemon &daemon = supstat::DAEMONS[i];
        lua_createtable(L, 0, 5);
        lua_pushstring(L, daemon.name);
        lua_setfield(L, -2, "name");
        lua_pushstring(L, daemon.directory);
        lua_setfield(L, -2, "directory");
        lua_pushboolean(L, daemon.per_interface_directory);
        lua_setfield(L, -2, "per_interface_directory");
        lua_pushstring(L, daemon.connect_failure);
        lua_setfield(L, -2, "connect_failure");
        if (daemon.monitor_function != nullptr) {
            lua_pushstring(L, daemon.monitor_function);
            lua_setfield(L, -2, "monitor");
        }
        lua_pushvalue(L, -1);
        lua_rawseti(L, -3, i + 1);
        lua_setfield(L, -2, daemon.name);
    }
}

}  // namespace

// The module table holds a function for each question, `questions` (their
// names, in order: what query() asks; and by name, the daemon each asks),
// `shapes` (by name, what each answer is: shape_of), `daemons`
// (push_daemons), `query`, `wait`, `clock`, each daemon's monitor
// function, `parse_event`, `interfaces`, `link` and the one action, `scan`;
// no global is set, on any version.
int luaopen_supstat(lua_State *L)
{
    // A build for another Lua version fails here, with the versions named.
    supstat::check_lua_version(L);
    auto count = static_cast<int>(supstat::QUESTION_COUNT);
    lua_createtable(L, 0, count + 10);
    lua_createtable(L, count, count);
    for (int i = 0; i < count; ++i) {
        const supstat::Question &question = supstat::QUESTIONS[i];
        lua_pushlightuserdata(L, const_cast<supstat::Question *>(&question));
        lua_pushcclosure(L, ask_for_lua, 1);
        lua_setfield(L, -3, question.name);
        lua_pushstring(L, question.name);
        lua_rawseti(L, -2, i + 1);
        lua_pushstring(L, question.daemon->name);
        lua_setfield(L, -2, question.name);
    }
    lua_setfield(L, -2, "questions");
    lua_createtable(L, 0, count);
    for (int i = 0; i < count; ++i) {
        lua_pushstring(L, shape_of(supstat::QUESTIONS[i]));
        lua_setfield(L, -2, supstat::QUESTIONS[i].name);
    }
    lua_setfield(L, -2, "shapes");
    push_daemons(L);
    lua_setfield(L, -2, "daemons");
    supstat::register_objects(L);
    supstat::register_query(L);
    supstat::register_monitor(L);
    supstat::register_events(L);
    supstat::register_interfaces(L);
    supstat::register_link(L);
    supstat::register_action(L);
    return 1;
}
