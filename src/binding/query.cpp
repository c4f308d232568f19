// The query object: query(ifname) starts the exchange and returns at once;
// the caller's event loop waits on its descriptor and q:result() takes the
// answer without ever blocking. It speaks cqueues' pollable protocol
// (pollfd, events, timeout).
//
// The userdata is made before the socket it owns, so that a Lua error at
// any later point leaves the socket to the collector, and its __gc
// releases it without calling Lua: at state close the finalizers run
// newest first and may find other modules gone already.
#include "binding/binding.h"

#include "exchange/exchange.h"
#include "exchange/list.h"
#include "exchange/wait.h"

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
    bool silent;     // the daemon did not answer in time
    ListTally list;  // a list in parts so far: begun, it is the user value
    Exchange exchange;
    ReplyBuffer reply;
};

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
    query->silent = false;
    init_list_tally(query->list);
    init_client(query->exchange.client);
    if (!track_object(L, query->tracked, query, release_tracked_query))
        return push_outcome(L, Outcome::unreachable, question);

    // The new query holds nothing until it is ready, and the stack keeps
    // it through a collection.
    Setup setup = collecting(L, [&] { return start_exchange(ifname, question, query->exchange); });
    if (setup != Setup::ready)
        return push_outcome(L, Outcome::unreachable, question);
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

// The list in parts is kept as the query's user value: the query at
// `index`, on a stack whose top the calls set back. A memory error in
// them leaves the socket to the collector: the query owns it.
struct QueryList {
    lua_State *L;
    int index;
};

void begin_list(void *context)
{
    auto *list = static_cast<QueryList *>(context);
    lua_newtable(list->L);
    set_user_value(list->L, list->index);
}

bool list_has(void *context, const char *address, size_t length)
{
    auto *list = static_cast<QueryList *>(context);
    lua_State *L = list->L;
    push_user_value(L, list->index);
    lua_pushlstring(L, address, length);
    lua_rawget(L, -2);
    bool seen = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return seen;
}

void add_list_entry(void *context, const char *address, size_t length, const Decoding &decoding, const char *fields)
{
    auto *list = static_cast<QueryList *>(context);
    lua_State *L = list->L;
    push_user_value(L, list->index);
    lua_pushlstring(L, address, length);
    push_answer(L, decoding, fields);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

size_t add_list_rows(void *context, const Decoding &decoding, const char *reply, size_t first, size_t most)
{
    auto *list = static_cast<QueryList *>(context);
    lua_State *L = list->L;
    push_user_value(L, list->index);
    push_answer(L, decoding, reply);
    size_t rows = 0;
    for (;; ++rows) {
        lua_rawgeti(L, -1, static_cast<int>(rows) + 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (rows == most) {
            lua_pop(L, 1);
            ++rows;
            break;
        }
        lua_rawseti(L, -3, static_cast<int>(first + rows));
    }
    lua_pop(L, 2);
    return rows;
}

// The daemon fell silent, or a list was cut off by the end of the second:
// no answer, never a shorter list.
void fall_silent(Query &query)
{
    query.reply[0] = '\0';
    query.list.begun = false;
    query.list.cut = false;
    query.silent = true;
    query.state = State::answered;
}

// Moves a pending query on as far as it can go without waiting, taking at
// most DATAGRAMS_PER_CALL replies: a daemon that answers without end holds
// no call, and what it sent waits for the next.
void move_on(lua_State *L, int index, Query &query)
{
    QueryList list{L, index};
    const ListSink sink{&list, begin_list, list_has, add_list_entry, add_list_rows};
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
        } else if (!in_parts(question)) {
            query.state = State::answered;
        } else {
            ListStep step = take_list_reply(query.exchange, query.list, query.reply, sink);
            if (step == ListStep::refused) {
                query.state = State::refused;
            } else if (step == ListStep::ended) {
                query.state = State::listed;
            } else if (remaining_ms(query.exchange) > 0) {
                continue;
            } else {
                fall_silent(query);
            }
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
        if (!query.list.begun) {
            lua_newtable(L);
            set_user_value(L, index);
        }
        query.state = State::finished;
    }
}

// Pushes what result() gives for `query` at `index`: the number of results.
int push_result(lua_State *L, int index, Query &query)
{
    move_on(L, index, query);
    const Question &question = *query.exchange.question;
    switch (query.state) {
    case State::finished:
        push_user_value(L, index);
        return push_outcome(L,
                            query.list.cut ? Outcome::cut
                            : query.silent ? Outcome::silent
                                           : Outcome::answer,
                            question);
    case State::refused: {
        const Decoding &decoding = *question.decoding;
        return push_outcome(L, Outcome::refused, question, query.reply, decoding.refusal(decoding, query.reply));
    }
    case State::closed:
        return push_outcome(L, Outcome::closed, question);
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

// q:timeout() -> seconds until result() is to be asked again at the
// latest: the time is up then, or the daemon's socket is looked at; 0 once
// the time is up, or once the query has finished (nil would mean "never"
// to a poller).
int query_timeout(lua_State *L)
{
    Query *query = check_query(L);
    int left = query->state == State::pending ? step_due_ms(query->exchange) : 0;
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
        move_on(L, index, *query);
        if (query->state != State::pending)
            break;
        wait_for_exchange(query->exchange);
    }
    int results = push_result(L, index, *query);
    // The query is done with: nothing is left to the collector.
    release_query(*query);
    return results;
}

namespace {

// The most queries one wait watches.
constexpr size_t MOST_WAITED = 256;

// supstat.wait(objects [, seconds]) -> seconds: waits until one of the
// pending queries of the array `objects` has its result or its time is up,
// or one of its open monitors has something to read or a step due (read()
// takes it), or `seconds` have passed (at once where none is pending or
// open), and gives the seconds it waited: a caller with no event loop asks
// many questions and follows many interfaces at once, in one wait. Never
// waits past the earliest pending query's second.
int wait_queries(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number most = luaL_optnumber(L, 2, 2.0);
    // At most two seconds: no query waits longer for its answer.
    most = most > 0 ? (most < 2.0 ? most : 2.0) : 0;
    size_t count = raw_length(L, 1);
    if (count > MOST_WAITED)
        return argument_error(L, 1, "wait", "more than 256 queries and monitors");
    timespec start = now();
    timespec limit = deadline_in(most);
    pollfd waited[MOST_WAITED];
    // Waited for in steps: each query's step (a look at its daemon's
    // socket) may be due before any answer comes.
    size_t first_pending = 0;
    for (bool first = true;; first = false) {
        size_t pending = 0;
        size_t watched = 0;
        timespec until = limit;
        bool monitor_due = false;
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, static_cast<int>(i));
            int index = lua_gettop(L);
            int fd = -1;
            long long due_ns = 0;
            auto *query = static_cast<Query *>(test_object(L, index, QUERY_METATABLE, sizeof(Query)));
            if (query != nullptr) {
                move_on(L, index, *query);
                if (query->state == State::pending) {
                    const Exchange &exchange = query->exchange;
                    waited[pending + watched] =
                        pollfd{exchange.client.fd, static_cast<short>(exchange.sent ? POLLIN : POLLOUT), 0};
                    until = earlier(until, step_due(exchange));
                    ++pending;
                }
            } else if (monitor_to_watch(L, index, fd, due_ns)) {
                if (fd >= 0) {
                    waited[pending + watched] = pollfd{fd, POLLIN, 0};
                    ++watched;
                    monitor_due = monitor_due || due_ns <= 0;
                    until = earlier(until, deadline_in(static_cast<double>(due_ns > 0 ? due_ns : 0) / 1e9));
                }
            } else {
                return argument_error(L, 1, "wait", "not an array of queries and monitors");
            }
            lua_settop(L, index - 1);
        }
        if (first)
            first_pending = pending;
        if (pending + watched == 0 || pending < first_pending || monitor_due || nanoseconds_until(limit) <= 0)
            break;
        // A monitor's step that falls due ends it on the next round.
        if (wait_any(waited, pending + watched, until) == Waited::ready || nanoseconds_until(limit) <= 0)
            break;
    }
    lua_pushnumber(L, static_cast<lua_Number>(-nanoseconds_until(start)) / 1e9);
    return 1;
}

// supstat.clock() -> seconds on the clock every deadline is on
// (CLOCK_MONOTONIC: no change of the wall clock moves it), for timing what
// a caller does with the questions; Lua 5.1 has none finer than os.time.
int clock_seconds(lua_State *L)
{
    timespec t = now();
    lua_pushnumber(L, static_cast<lua_Number>(t.tv_sec) + static_cast<lua_Number>(t.tv_nsec) / 1e9);
    return 1;
}

}  // namespace

void register_query(lua_State *L)
{
    register_class(L, QUERY_METATABLE, methods, collect_query, query_close);

    lua_pushcfunction(L, start_query);
    lua_setfield(L, -2, "query");
    lua_pushcfunction(L, wait_queries);
    lua_setfield(L, -2, "wait");
    lua_pushcfunction(L, clock_seconds);
    lua_setfield(L, -2, "clock");
}

}  // namespace supstat
