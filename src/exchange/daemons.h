// The daemons the module asks and every question it may ask them: the one
// place both are written (daemons.cpp). Nothing a caller passes or a
// daemon answers makes the module send anything that is not a row here,
// but for a list's next request, built from a token checked first
// (list.h).
#ifndef SUPSTAT_EXCHANGE_DAEMONS_H
#define SUPSTAT_EXCHANGE_DAEMONS_H

#include "exchange/decoding.h"

#include <stddef.h>

namespace supstat {

// A daemon: its program's name, the directory of its control sockets
// (DIR/IFNAME, and DIR-IFNAME/IFNAME where `per_interface_directory`),
// what a call says when none can be reached, and the name of the module's
// function that monitors its events (nullptr: it has none).
struct Daemon {
    const char *name;
    const char *directory;
    bool per_interface_directory;
    const char *connect_failure;
    const char *monitor_function;
};

// Every daemon, in the order interfaces() and supstat.daemons give them.
constexpr size_t DAEMON_COUNT = 2;
extern const Daemon DAEMONS[DAEMON_COUNT];

// How a list goes on, one entry a request: the next request is `next`
// followed by a token of the previous answer: with `token_field`, the
// digits of that field, otherwise the entry's address. The address is the
// answer's first line where `address_field` is null (its fields follow
// it), otherwise that field's value (and every line is a field).
struct List {
    const char *next;
    const char *address_field;
    const char *token_field;
};

// How an answer of rows goes on where one reply cannot hold them all (the
// daemon stops at its largest reply): a reply that comes within `room`
// bytes of REPLY_CAPACITY may have left rows out, and the next page is
// asked with `next` followed by the first column of its last row.
struct Pages {
    const char *next;
    size_t room;
};

// A question a caller may ask: its Lua name, the request word, the daemon,
// how its answer decodes, and for a list asked one entry at a time (each
// entry decoded by `decoding`, keyed by its address), how it goes on, or
// for rows that come in pages, how the next is asked; a question with
// neither is one request and its answer.
struct Question {
    const char *name;
    const char *request;
    const Daemon *daemon;
    const Decoding *decoding;
    const List *list;
    const Pages *pages;
};

// Every question, in the order supstat.questions gives them.
extern const Question QUESTIONS[];
extern const size_t QUESTION_COUNT;

// The question called `name`, or nullptr.
const Question *find_question(const char *name);

// Whether the question is asked in more than one request: a list, or rows
// in pages.
inline bool in_parts(const Question &question)
{
    return question.list != nullptr || question.pages != nullptr;
}

// The one request that acts on a radio: wpa_supplicant's SCAN. Never a
// question: query() cannot send it.
extern const Question SCAN;

// Room for a request, a list's longest included.
constexpr size_t REQUEST_CAPACITY = 40;

}  // namespace supstat

#endif
