// A question asked in parts.
#include "exchange/list.h"

#include "exchange/names.h"

#include <string.h>

namespace supstat {
namespace {

// The value of the field `name` of `reply` (a line "name=value\n"), or
// null.
const char *field_value(const char *reply, const char *name, size_t &length)
{
    size_t name_length = strlen(name);
    for (const char *line = reply; *line != '\0';) {
        // A last line without its line feed may be cut short, so it is never matched. `length` is
        // set only when a field is found.
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            return nullptr;
        // The equals sign must follow at once, or "aid" would also match "aid_max=9". For
        // "aid=12\n" the line is 6 long, less 3 for the name and 1 for the sign: length 2.
        if (strncmp(line, name, name_length) == 0 && line[name_length] == '=') {
            length = static_cast<size_t>(end - line) - name_length - 1;
            return line + name_length + 1;
        }
        line = end + 1;
    }
    return nullptr;
}

// The sink begins only when there is something to show, so a refused first reply leaves it
// untouched. `begun` also tells the first reply from later ones.
void begin_once(ListTally &tally, const ListSink &sink)
{
    if (!tally.begun)
        sink.begin(sink.context);
    tally.begun = true;
}

// Each reply holds one entry and its token asks for the next, so the list ends at the first reply
// that gives no new entry.
ListStep take_entry(Exchange &exchange, ListTally &tally, const char *reply, const ListSink &sink)
{
    const Question &question = *exchange.question;
    bool first = !tally.begun;
    size_t word = refusal_length(reply);
    if (reply[0] == '\0' || word != 0) {
        // FAIL as the first reply is an empty list, not a refusal. Any other refusal word counts
        // as refused only before the first entry; later it just ends the list.
        bool fail = word == 4 && strncmp(reply, "FAIL", 4) == 0;
        return first && word != 0 && !fail ? ListStep::refused : ListStep::ended;
    }
    ListEntry entry{};
    size_t bytes = strlen(reply);
    if (!find_list_entry(*question.list, reply, entry))
        return ListStep::ended;
    // Tested once a further entry is in hand, so a list of exactly LIST_LIMIT entries is not
    // reported as cut.
    if (tally.entries == LIST_LIMIT || tally.bytes + bytes > LIST_BYTE_LIMIT) {
        tally.cut = true;
        return ListStep::ended;
    }
    begin_once(tally, sink);
    // An address seen before means the daemon is going round in a circle; skipping it and asking
    // on might never end.
    if (sink.has(sink.context, entry.address, entry.address_length))
        return ListStep::ended;
    sink.add_entry(sink.context, entry.address, entry.address_length, *question.decoding, entry.fields);
    ++tally.entries;
    tally.bytes += bytes;
    ask_next(exchange, question.list->next, entry.token, entry.token_length);
    return ListStep::asked_next;
}

// How many of the rows of the page `reply` come before the first whose id
// is not above the id before it (the last page's token, `after`, for the
// first row): a daemon that gives a page again, goes backwards or names an
// id twice has no more to tell. `rows` is told how many rows there are. A
// row whose first column is no token is not held to the order.
size_t rows_in_order(const char *reply, long long after, size_t &rows)
{
    // With `after` 5 and ids 6, 7, 7, 8, `rows` becomes 4 and the result 2: once the order breaks
    // it stays broken, so the 8 does not count either.
    rows = 0;
    size_t in_order = 0;
    bool ordered = true;
    const char *line = strchr(reply, '\n');
    // The search starts at the header's line feed, which leaves the header out, and stops at a
    // line feed with nothing behind it.
    while (line != nullptr && line[1] != '\0') {
        ++line;
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            break;
        size_t length = strcspn(line, "\t\n");
        if (ordered && is_decimal_token(line, length)) {
            long long id = 0;
            for (size_t i = 0; i < length; ++i)
                id = id * 10 + (line[i] - '0');
            ordered = id > after;
            after = id;
        }
        ++rows;
        in_order += ordered ? 1 : 0;
        line = end;
    }
    return in_order;
}

// The checks run before any row reaches the sink: refusal, size, then order. A page too large for
// the byte limit is dropped whole, while the row limit still lets part of a page in.
ListStep take_page(Exchange &exchange, ListTally &tally, const char *reply, const ListSink &sink)
{
    const Question &question = *exchange.question;
    const Decoding &decoding = *question.decoding;
    bool first = !tally.begun;
    if (decoding.refusal(decoding, reply) != 0)
        return first ? ListStep::refused : ListStep::ended;
    begin_once(tally, sink);
    const char *token = nullptr;
    size_t token_length = 0;
    // Stays -1 where the last row has no usable token, and then no further page is asked for.
    long long token_value = -1;
    if (find_last_row_token(reply, token, token_length)) {
        token_value = 0;
        for (size_t i = 0; i < token_length; ++i)
            token_value = token_value * 10 + (token[i] - '0');
    }
    size_t bytes = strlen(reply);
    if (tally.bytes + bytes > LIST_BYTE_LIMIT) {
        tally.cut = true;
        return ListStep::ended;
    }
    size_t page_rows = 0;
    size_t in_order = rows_in_order(reply, tally.last_page_token, page_rows);
    if (in_order < page_rows)
        tally.cut = true;
    // Not one row is new, as when a page is given again: asking on would bring nothing more.
    if (in_order == 0 && page_rows > 0)
        return ListStep::ended;
    tally.bytes += bytes;
    size_t room = LIST_LIMIT - tally.entries;
    // The sink may take only rows that are in order and fit under LIST_LIMIT: with 12 in order and
    // room for 10, `most` is 10, and a result above 10 marks the list as cut.
    size_t most = in_order < room ? in_order : room;
    size_t rows = sink.add_rows(sink.context, decoding, reply, tally.entries + 1, most);
    tally.entries += rows < most ? rows : most;
    if (rows > most && most == room)
        tally.cut = true;
    // A page that leaves at least `room` bytes of the reply's capacity free was not stopped by
    // lack of space, so it is the last. Were the capacity 4096 and the room 200, 3896 bytes would
    // end the list and 3897 would ask on.
    if (tally.cut || token_value < 0 || bytes + question.pages->room <= REPLY_CAPACITY)
        return ListStep::ended;
    tally.last_page_token = token_value;
    ask_next(exchange, question.pages->next, token, token_length);
    return ListStep::asked_next;
}

}  // namespace

// The entry's pointers lead into `reply` and hold only as long as it does. Without an address
// field the first line is the address and the fields start after it; otherwise the address is
// itself a field and the fields are the whole reply.
bool find_list_entry(const List &list, const char *reply, ListEntry &entry)
{
    if (list.address_field == nullptr) {
        const char *line_feed = strchr(reply, '\n');
        if (line_feed == nullptr)
            return false;
        entry.address = reply;
        entry.address_length = static_cast<size_t>(line_feed - reply);
        entry.fields = line_feed + 1;
    } else {
        entry.address = field_value(reply, list.address_field, entry.address_length);
        entry.fields = reply;
    }
    if (entry.address == nullptr || !is_station_address(entry.address, entry.address_length))
        return false;
    // The address serves as the token unless the list names a field for it, which must then be a
    // decimal number.
    entry.token = entry.address;
    entry.token_length = entry.address_length;
    if (list.token_field != nullptr) {
        entry.token = field_value(reply, list.token_field, entry.token_length);
        if (entry.token == nullptr || !is_decimal_token(entry.token, entry.token_length))
            return false;
    }
    return true;
}

bool find_last_row_token(const char *reply, const char *&token, size_t &token_length)
{
    // The last row is the line before the reply's last line feed; the
    // header is no row.
    const char *header_end = strchr(reply, '\n');
    const char *end = strrchr(reply, '\n');
    // One line feed means a header without rows. For "id\tname\n3\ta\n7\tb\n" the walk back from
    // the last line feed stops at the 7, and the token is that one character.
    if (header_end == nullptr || end == header_end)
        return false;
    const char *line = end;
    while (line > header_end + 1 && line[-1] != '\n')
        --line;
    token = line;
    token_length = strcspn(line, "\t\n");
    return is_decimal_token(token, token_length);
}

void init_list_tally(ListTally &tally)
{
    tally.begun = false;
    tally.cut = false;
    tally.entries = 0;
    tally.bytes = 0;
    // Below every id, so that a first row with id 0 is in order.
    tally.last_page_token = -1;
}

// Needs a tally set up by init_list_tally() and kept across the replies of one list. A question
// without `list` must have `pages`, which take_page() reads unchecked. After asked_next the
// exchange is under way again.
ListStep take_list_reply(Exchange &exchange, ListTally &tally, const char *reply, const ListSink &sink)
{
    return exchange.question->list != nullptr ? take_entry(exchange, tally, reply, sink)
                                              : take_page(exchange, tally, reply, sink);
}

}  // namespace supstat
