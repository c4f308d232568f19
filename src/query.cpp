// The query object: query(ifname) starts the exchange and returns at once;
// the caller's event loop waits on its descriptor and q:result() takes the
// answer without ever blocking. It speaks cqueues' pollable protocol
// (pollfd, events, timeout).
//
// The userdata is made before the socket it owns, so that a Lua error at
// any later point leaves the socket to the collector, and its __gc
// releases it without calling Lua: at state close the finalizers run
// newest first and may find other modules gone already.
#include "lua_binding.h"

#include <string.h>
#include <unistd.h>

namespace supstat {
namespace {

constexpr char QUERY_METATABLE[] = "supstat.query";

enum class State {
    pending,   // the socket is open: a request waits for room or its reply;
               // a list so far is the user value
    answered,  // the last reply (maybe empty) waits to be decoded
    listed,    // a list is complete: the user value, or none at all
    finished,  // the result table is the user value; close() keeps it
    refused,   // the daemon refused: its word is the reply
    closed,    // given up before its answer: result() gives nil and "closed"
};

struct Query {
    Tracked tracked;  // on the state's list of objects
    State state;
    bool has_list;              // a list is begun: the user value
    bool silent;                // the daemon did not answer in time
    bool cut;                   // a limit ended the list (CUT)
    size_t entries;             // in the list so far
    size_t list_bytes;          // of the replies taken into it
    long long last_page_token;  // the last page's, for rows in pages; -1 before
    Exchange exchange;
    ReplyBuffer reply;
};

// Whether the question is asked in more than one request: a list, or rows
// in pages.
bool in_parts(const Question &question)
{
    return question.list != nullptr || question.pages != nullptr;
}

Query *check_query(lua_State *L)
{
    return static_cast<Query *>(check_object(L, QUERY_METATABLE, sizeof(Query), "not a query"));
}

// Releases what a query still holds (in a forked child, the descriptor
// only: the file is the maker's).
void release_query(Query &query)
{
    untrack_object(query.tracked);
    release_client(query.exchange.client);
    if (query.state == State::pending)
        query.state = State::closed;
}

void release_tracked_query(void *query)
{
    release_query(*static_cast<Query *>(query));
}

// Pushes a new query of `question` to the daemon of `ifname`, or nil and
// the message; the number of results.
int push_new_query(lua_State *L, const char *ifname, const Question &question)
{
    auto *query = static_cast<Query *>(new_object(L, QUERY_METATABLE, sizeof(Query), 1));
    query->state = State::closed;
    query->has_list = false;
    query->silent = false;
    query->cut = false;
    query->entries = 0;
    query->list_bytes = 0;
    query->last_page_token = -1;
    query->exchange.client.fd = -1;
    query->exchange.client.path[0] = '\0';
    if (!track_object(L, query->tracked, query, release_tracked_query)) {
        lua_pushnil(L);
        lua_pushstring(L, question.daemon->connect_failure);
        return 2;
    }

    Setup setup = start_exchange(ifname, question, query->exchange);
    if (setup == Setup::out_of_descriptors) {
        // The new query holds nothing yet, and the stack keeps it.
        collect_descriptors(L);
        setup = start_exchange(ifname, question, query->exchange);
    }
    if (setup != Setup::ready) {
        lua_pushnil(L);
        lua_pushstring(L, question.daemon->connect_failure);
        return 2;
    }
    query->exchange.client.owner = getpid();
    query->state = State::pending;
    return 1;
}

// supstat.query(ifname [, what]) -> query object, or nil and the message.
int start_query(lua_State *L)
{
    const char *ifname = check_interface_name(L, "query");
    size_t length = 0;
    const char *what = luaL_optlstring(L, 2, "status", &length);
    // A name with a zero byte in it is no question's, whatever comes first.
    const Question *question = strlen(what) == length ? find_question(what) : nullptr;
    if (question == nullptr)
        return argument_error(L, 2, "query", "unknown question");
    return push_new_query(L, ifname, *question);
}

// Takes an entry's reply into the list: false, with the query listed (or
// refused), where the reply ends the list. The list ends too at an
// address already in it (a daemon going round in circles), and at the
// most entries or bytes a list may hold: what it holds so far is the
// answer. The socket is the query's: a memory error here leaves it to the
// collector.
bool take_entry(lua_State *L, int index, Query &query)
{
    bool first = !query.has_list;
    size_t word = refusal_length(query.reply);
    if (query.reply[0] == '\0' || word != 0) {
        // "FAIL", or an empty reply, is the end of the list; any other
        // refusal of the first request refuses the question.
        bool fail = word == 4 && strncmp(query.reply, "FAIL", 4) == 0;
        query.state = first && word != 0 && !fail ? State::refused : State::listed;
        return false;
    }
    ListEntry entry{};
    size_t bytes = strlen(query.reply);
    if (!find_list_entry(*query.exchange.question->list, query.reply, entry)) {
        query.state = State::listed;
        return false;
    }
    if (query.entries == LIST_LIMIT || query.list_bytes + bytes > LIST_BYTE_LIMIT) {
        // An entry beyond what a list holds: the list is cut, and says so.
        query.cut = true;
        query.state = State::listed;
        return false;
    }
    if (first) {
        lua_newtable(L);
        set_user_value(L, index);
        query.has_list = true;
    }
    push_user_value(L, index);
    lua_pushlstring(L, entry.address, entry.address_length);
    lua_pushvalue(L, -1);
    lua_rawget(L, -3);
    bool seen = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (seen) {
        lua_pop(L, 2);
        query.state = State::listed;
        return false;
    }
    const Decoding &decoding = *query.exchange.question->decoding;
    push_answer(L, decoding, entry.fields);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    ++query.entries;
    query.list_bytes += bytes;
    ask_next_entry(query.exchange, entry);
    return true;
}

// Takes a page of rows into the list (the user value, an array): false,
// with the query listed (or refused), where the page ends the rows: one
// that does not fill the daemon's reply, or whose last row has no token
// (one to ten digits); a page whose last token is not above the last
// page's is a daemon going round in circles, and is left out. A list's
// limits cut the rows; a reply that is not a page ends them (a refusal of
// the first request refuses the question).
bool take_page(lua_State *L, int index, Query &query)
{
    const Question &question = *query.exchange.question;
    const Decoding &decoding = *question.decoding;
    bool first = !query.has_list;
    if (decoding.refusal(decoding, query.reply) != 0) {
        query.state = first ? State::refused : State::listed;
        return false;
    }
    if (first) {
        lua_newtable(L);
        set_user_value(L, index);
        query.has_list = true;
    }
    const char *token = nullptr;
    size_t token_length = 0;
    long long token_value = -1;
    if (find_last_row_token(query.reply, token, token_length)) {
        token_value = 0;
        for (size_t i = 0; i < token_length; ++i)
            token_value = token_value * 10 + (token[i] - '0');
        if (token_value <= query.last_page_token) {
            query.state = State::listed;
            return false;
        }
    }
    size_t bytes = strlen(query.reply);
    if (query.list_bytes + bytes > LIST_BYTE_LIMIT) {
        query.cut = true;
        query.state = State::listed;
        return false;
    }
    query.list_bytes += bytes;
    push_user_value(L, index);
    push_answer(L, decoding, query.reply);
    for (int row = 1;; ++row) {
        lua_rawgeti(L, -1, row);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (query.entries == LIST_LIMIT) {
            lua_pop(L, 1);
            query.cut = true;
            break;
        }
        lua_rawseti(L, -3, static_cast<int>(++query.entries));
    }
    lua_pop(L, 2);
    if (query.cut || token_value < 0 || bytes + question.pages->room <= REPLY_CAPACITY) {
        query.state = State::listed;
        return false;
    }
    query.last_page_token = token_value;
    ask_next_page(query.exchange, token, token_length);
    return true;
}

// The daemon fell silent, or a list was cut off by the end of the second:
// no answer, never a shorter list.
void fall_silent(Query &query)
{
    query.reply[0] = '\0';
    query.has_list = false;
    query.silent = true;
    query.cut = false;
    query.state = State::answered;
}

// Moves a pending query on as far as it can go without waiting, taking at
// most DATAGRAMS_PER_CALL replies: a daemon that answers without end holds
// no call, and what it sent waits for the next.
void advance(lua_State *L, int index, Query &query)
{
    int taken = 0;
    while (query.state == State::pending) {
        if (!own_client(query.exchange.client)) {
            // Reading here would take the maker's reply.
            release_query(query);
            return;
        }
        if (taken == DATAGRAMS_PER_CALL)
            return;
        Progress progress = step_exchange(query.exchange, query.reply);
        if (progress == Progress::waiting)
            return;
        ++taken;
        const Question &question = *query.exchange.question;
        if (progress == Progress::unanswered) {
            fall_silent(query);
        } else if (question.list == nullptr && question.pages == nullptr) {
            query.state = State::answered;
        } else if (question.list != nullptr ? take_entry(L, index, query) : take_page(L, index, query)) {
            if (remaining_ms(query.exchange) > 0)
                continue;
            fall_silent(query);
        }
        cancel_in_cqueues(L, query.exchange.client.fd);
        release_client(query.exchange.client, true);
    }
    // The socket is gone: a memory error from here on leaves the reply for
    // the next call.
    if (query.state == State::answered && in_parts(*query.exchange.question))
        query.state = State::listed;
    if (query.state == State::answered) {
        const Decoding &decoding = *query.exchange.question->decoding;
        if (decoding.refusal(decoding, query.reply) != 0) {
            query.state = State::refused;
            return;
        }
        push_answer(L, decoding, query.reply);
        set_user_value(L, index);
        query.state = State::finished;
    }
    if (query.state == State::listed) {
        if (!query.has_list) {
            lua_newtable(L);
            set_user_value(L, index);
        }
        query.state = State::finished;
    }
}

// Pushes what result() gives for `query` at `index`: the number of results.
int push_result(lua_State *L, int index, Query &query)
{
    advance(L, index, query);
    switch (query.state) {
    case State::finished:
        push_user_value(L, index);
        if (query.cut) {
            lua_pushstring(L, CUT);
            return 2;
        }
        if (!query.silent)
            return 1;
        lua_pushstring(L, NO_ANSWER);
        return 2;
    case State::refused: {
        lua_pushnil(L);
        const Decoding &decoding = *query.exchange.question->decoding;
        lua_pushlstring(L, query.reply, decoding.refusal(decoding, query.reply));
        return 2;
    }
    case State::closed:
        lua_pushnil(L);
        lua_pushliteral(L, "closed");
        return 2;
    default:
        lua_pushnil(L);
        return 1;
    }
}

// q:result() -> nil while the reply may still come; the result table once
// it came, and the same table on every later call, close() or not; the
// empty table and "no answer" once the time is up without it; nil and the
// daemon's word for a refusal. A query given up before that (closed, or inherited by a
// forked child) gives nil and "closed".
int query_result(lua_State *L)
{
    return push_result(L, 1, *check_query(L));
}

// q:fd(), q:pollfd() -> the socket's descriptor while the query is pending,
// nil after.
int query_fd(lua_State *L)
{
    Query *query = check_query(L);
    if (query->state == State::pending)
        lua_pushinteger(L, query->exchange.client.fd);
    else
        lua_pushnil(L);
    return 1;
}

// q:events() -> "w" while the request waits for room in the daemon's
// queue, "r" while the reply is awaited.
int query_events(lua_State *L)
{
    Query *query = check_query(L);
    if (query->state == State::pending && !query->exchange.sent)
        lua_pushliteral(L, "w");
    else
        lua_pushliteral(L, "r");
    return 1;
}

// q:timeout() -> seconds until the time is up; 0 once it is, or once the
// query has finished (nil would mean "never" to a poller).
int query_timeout(lua_State *L)
{
    Query *query = check_query(L);
    int left = query->state == State::pending ? remaining_ms(query->exchange) : 0;
    lua_pushnumber(L, left / 1000.0);
    return 1;
}

// q:close(), also __close: gives a pending query up; a finished one keeps
// its table. A second call does nothing.
int query_close(lua_State *L)
{
    Query *query = check_query(L);
    if (query->exchange.client.fd >= 0 && own_client(query->exchange.client))
        cancel_in_cqueues(L, query->exchange.client.fd);
    release_query(*query);
    return 0;
}

// __gc, with the query metatable as its upvalue: releases a query only,
// whatever it is called with, and makes no Lua call that could raise.
int collect_query(lua_State *L)
{
    if (void *query = collected_object(L, sizeof(Query)))
        release_query(*static_cast<Query *>(query));
    return 0;
}

const luaL_Reg methods[] = {
    {"result",  query_result },
    {"fd",      query_fd     },
    {"pollfd",  query_fd     },
    {"events",  query_events },
    {"timeout", query_timeout},
    {"close",   query_close  },
    {nullptr,   nullptr      },
};

}  // namespace

int ask_list(lua_State *L, const char *ifname, const Question &question)
{
    if (push_new_query(L, ifname, question) != 1)
        return 2;
    int index = lua_gettop(L);
    auto *query = static_cast<Query *>(lua_touserdata(L, index));
    for (;;) {
        advance(L, index, *query);
        if (query->state != State::pending)
            break;
        wait_for_exchange(query->exchange);
    }
    int results = push_result(L, index, *query);
    // The query is done with: nothing is left to the collector.
    release_query(*query);
    return results;
}

void register_query(lua_State *L)
{
    register_class(L, QUERY_METATABLE, methods, collect_query, query_close);

    lua_pushcfunction(L, start_query);
    lua_setfield(L, -2, "query");
}

}  // namespace supstat
