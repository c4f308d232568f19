// One exchange of a question with a daemon (exchange.cpp): a client
// socket, the request, and the deadline that bounds it from its start.
// status() and its kind run it to its end with blocking waits (ask); a
// query object moves it on step by step without ever waiting.
#ifndef SUPSTAT_EXCHANGE_EXCHANGE_H
#define SUPSTAT_EXCHANGE_EXCHANGE_H

#include "exchange/client.h"
#include "exchange/daemons.h"
#include "exchange/decoding.h"

#include <time.h>

namespace supstat {

// The second result beside the empty table when the daemon did not answer
// within the time limit: silence, not an empty answer.
constexpr char NO_ANSWER[] = "no answer";

struct Exchange {
    Client client;
    const Question *question;
    char request[REQUEST_CAPACITY];
    size_t request_length;
    bool sent;           // the request is in the daemon's queue
    timespec deadline;   // the whole exchange ends by then
    timespec next_look;  // when a silent daemon's socket is looked at
    bool asked_again;    // the request went to a socket that replaced
                         // the first (once an exchange at most)
};

// How long a request waits for its answer before the daemon's socket is
// looked at, and again after each look: a daemon that closed it and bound
// a new one lost the request, which is asked once more on the new one.
constexpr long LOOK_AT_DAEMON_MS = 100;

// How far a non-blocking step of an exchange got.
enum class Progress { waiting, answered, unanswered };

// Sets up an exchange of `question` with the daemon that runs `ifname` (a
// valid interface name) and tries to send the request without waiting.
// Leaves nothing open unless it is ready.
Setup start_exchange(const char *ifname, const Question &question, Exchange &exchange);

// Moves an exchange on without waiting: sends the request if it still
// waits for room (`sent` says which) and its deadline has not passed, then
// takes the reply if it has come; where it has not and a look is due, asks
// again on a socket that replaced the daemon's (once). `answered` leaves the reply in `reply`
// as a zero-terminated text; `unanswered` means the deadline passed (or
// the daemon refused the request) without one.
Progress step_exchange(Exchange &exchange, ReplyBuffer &reply);

// Asks the request `next` followed by `token` (a token checked as the
// list's rules check it), tried without waiting: a list's next entry or
// page.
void ask_next(Exchange &exchange, const char *next, const char *token, size_t token_length);

// Waits, at most until the exchange's next step is due (its next look at
// the daemon's socket, or its deadline), for what it waits for (room for
// the request, or the reply); signals do not end the wait.
void wait_for_exchange(const Exchange &exchange);

// When the exchange's next step is due, whatever comes: the next look at
// the daemon's socket, or the deadline.
const timespec &step_due(const Exchange &exchange);

// Milliseconds left until the exchange's deadline, rounded up; 0 once it
// has passed.
int remaining_ms(const Exchange &exchange);

// Milliseconds left until the exchange's next step is due, rounded up.
int step_due_ms(const Exchange &exchange);

// The whole exchange of a one-request question, waiting as needed: when it
// could be set up, the reply is in `reply` and `answered` says whether it
// came within the time limit (the reply is empty otherwise).
Setup ask(const char *ifname, const Question &question, ReplyBuffer &reply, bool &answered);

}  // namespace supstat

#endif
