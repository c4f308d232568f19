// The rules of a question asked in parts (list.cpp): a list asked one
// entry a request (hostapd's stations, wpa_supplicant's networks in
// range), or rows that come in pages (the configured networks). Each
// reply is taken into the list the caller keeps (a ListSink: the Lua
// binding's table) and the next request asked, until a reply ends it, a
// limit cuts it, or the daemon goes round in circles.
#ifndef SUPSTAT_EXCHANGE_LIST_H
#define SUPSTAT_EXCHANGE_LIST_H

#include "exchange/daemons.h"
#include "exchange/exchange.h"

#include <stddef.h>

namespace supstat {

// The most entries a list holds (802.11 has 2,007 association ids, more
// than any access point's stations or any place's networks in range), and
// the most bytes of replies it takes in (room for 2,007 entries of 2,600
// bytes: a real 802.1X station's entry is some 1,800 to 2,200): where
// either is reached the list ends with the entries read so far, and says
// it was cut (CUT).
constexpr size_t LIST_LIMIT = 2007;
constexpr size_t LIST_BYTE_LIMIT = size_t{5} * 1024 * 1024;

// The word for what a limit cut: the second result of a list (never "no
// answer"), the third of an event longer than a datagram is read.
constexpr char CUT[] = "cut";

// Where a list's answer gives an entry's address and the token of the
// next request: the address is six pairs of hex digits, a token of a
// field one to ten digits. `fields` is where the entry's fields begin.
struct ListEntry {
    const char *address;
    size_t address_length;
    const char *token;
    size_t token_length;
    const char *fields;
};

// The entry of the list's answer `reply`: false where it gives none that
// passes.
bool find_list_entry(const List &list, const char *reply, ListEntry &entry);

// The first column of the last row of a reply of rows, the token of the
// next page: false where it has no such row or the column is no token.
bool find_last_row_token(const char *reply, const char *&token, size_t &token_length);

// Where the list is kept. `begin` makes it (once, before anything is
// added); `has` tells whether an entry of that address is in it;
// `add_entry` adds the entry decoded by `decoding` from `fields`, keyed by
// its address; `add_rows` appends the rows `decoding` makes of `reply`,
// numbered from `first` on, at most `most` of them, and gives how many it
// appended, or most + 1 where the reply held more.
struct ListSink {
    void *context;
    void (*begin)(void *context);
    bool (*has)(void *context, const char *address, size_t length);
    void (*add_entry)(void *context, const char *address, size_t length, const Decoding &decoding, const char *fields);
    size_t (*add_rows)(void *context, const Decoding &decoding, const char *reply, size_t first, size_t most);
};

// What a list so far is.
struct ListTally {
    bool begun;                 // `begin` was told
    bool cut;                   // a limit ended it (CUT)
    size_t entries;             // in it so far
    size_t bytes;               // of the replies taken into it
    long long last_page_token;  // the last page's, for rows in pages; -1 before
};

void init_list_tally(ListTally &tally);

// What a reply did to the list.
enum class ListStep {
    asked_next,  // taken in, and the next request asked
    ended,       // the list is whole (or cut: `cut` says so)
    refused,     // the first request was refused: the reply is the word
};

// Takes the reply to the exchange's last request into the list and asks
// the next. An empty reply or "FAIL" ends a list of entries; any other
// refusal of the first request refuses the question; an entry with no
// address or token that passes ends it, and so does an address already
// in it. A page that does not fill the daemon's reply ends rows, and so
// does one whose last row has no token. Rows whose ids do not rise, from
// above the last page's last, are cut where they stop rising: a page
// given again, one that goes backwards or one that names an id twice
// (CUT). A list's limits cut either.
ListStep take_list_reply(Exchange &exchange, ListTally &tally, const char *reply, const ListSink &sink);

}  // namespace supstat

#endif
