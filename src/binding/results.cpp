// The results of the questions' calls, as Lua sees them: shaped here once
// for status() and its kind, the query object and the station list.
#include "binding/binding.h"

#include "exchange/exchange.h"
#include "exchange/list.h"

namespace supstat {

int push_outcome(lua_State *L, Outcome outcome, const Question &question, const char *word, size_t length)
{
    switch (outcome) {
    case Outcome::answer:
        return 1;
    case Outcome::silent:
        lua_pushstring(L, NO_ANSWER);
        return 2;
    case Outcome::cut:
        lua_pushstring(L, CUT);
        return 2;
    case Outcome::refused:
        lua_pushnil(L);
        lua_pushlstring(L, word, length);
        return 2;
    case Outcome::unreachable:
        lua_pushnil(L);
        lua_pushstring(L, question.daemon->connect_failure);
        return 2;
    case Outcome::closed:
        break;
    }
    lua_pushnil(L);
    lua_pushliteral(L, "closed");
    return 2;
}

int push_reply(lua_State *L, const Question &question, const char *reply, bool answered)
{
    const Decoding &decoding = *question.decoding;
    size_t refusal = decoding.refusal(decoding, reply);
    if (refusal != 0)
        return push_outcome(L, Outcome::refused, question, reply, refusal);
    push_answer(L, decoding, reply);
    return push_outcome(L, answered ? Outcome::answer : Outcome::silent, question);
}

}  // namespace supstat
