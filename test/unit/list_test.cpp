// A question asked in parts: where a list's entries and pages end, its
// limits, and the next request each reply asks.
#include "exchange/list.h"

#include "exchange/daemons.h"
#include "exchange/wait.h"

#include "unit.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace supstat;

namespace {

// The list as a sink keeps it: the addresses added, and the rows.
struct KeptList {
    // Set by keep_begin alone, so a test can tell whether the list was ever opened to the sink,
    // even when no entry followed.
    bool begun;
    // Each slot has room for the 17 characters of an address and a terminating zero, so a kept
    // address can be compared as a string.
    char addresses[64][18];
    size_t address_count;
    size_t rows;
    size_t next_row;  // the number the next row must have
    bool misnumbered;
};

void keep_begin(void *context)
{
    static_cast<KeptList *>(context)->begun = true;
}

bool keep_has(void *context, const char *address, size_t length)
{
    auto *list = static_cast<KeptList *>(context);
    // The length is tested before memcmp, so a shorter address is never read past its end; an
    // address of any other length counts as not in the list.
    for (size_t i = 0; i < list->address_count; ++i)
        if (length == 17 && memcmp(list->addresses[i], address, 17) == 0)
            return true;
    return false;
}

void keep_entry(void *context, const char *address, size_t length, const Decoding &, const char *)
{
    auto *list = static_cast<KeptList *>(context);
    // An address past the 64th, or one not 17 characters long, is dropped without a sign, so
    // address_count can stay below the tally's entries. The count goes up only in the second
    // statement, whose index is still the old value: the first address and its zero both go to
    // slot 0, then the count is 1.
    if (length == 17 && list->address_count < 64) {
        memcpy(list->addresses[list->address_count], address, 17);
        list->addresses[list->address_count++][17] = '\0';
    }
}

// The rows of a page are its lines under the header.
size_t keep_rows(void *context, const Decoding &, const char *reply, size_t first, size_t most)
{
    auto *list = static_cast<KeptList *>(context);
    size_t rows = 0;
    const char *header_end = strchr(reply, '\n');
    // Counts the newlines after the header's: "h\n0\ta\n1\tb\n" has three, which makes two rows. A
    // last line without a newline is not counted, and a reply without any newline gives a null
    // header_end and no rows.
    for (const char *line = header_end; line != nullptr && (line = strchr(line + 1, '\n')) != nullptr;)
        ++rows;
    // The flag is never cleared here, so one wrong number on any page still shows when the test
    // checks it at the end.
    if (first != list->next_row)
        list->misnumbered = true;
    // Only the rows there is room for are kept, but the full count is returned: with two rows and
    // room for one, `rows` grows by 1 and the caller gets 2, which tells it that a row was left
    // out.
    size_t kept = rows < most ? rows : most;
    list->rows += kept;
    list->next_row = first + kept;
    return rows;
}

// An exchange of `name` whose requests go to the other end of a socket
// pair, where the test reads them.
struct AskedList {
    Exchange exchange;
    int daemon_end;
    ListTally tally;
    KeptList kept;
    // Holds a pointer to this object's own `kept`, so an AskedList must not be copied: the copy's
    // sink would still fill the first one's list, and both destructors would close the same
    // descriptors.
    ListSink sink;

    explicit AskedList(const char *name)
    {
        int ends[2] = {-1, -1};
        // Datagram sockets keep the bounds of each message, so one recv in asked() takes exactly
        // one request, however many wait.
        socketpair(AF_UNIX, SOCK_DGRAM, 0, ends);
        init_client(exchange.client);
        // Set after init_client, so that nothing the call stores in the client can replace the
        // descriptor.
        exchange.client.fd = ends[0];
        daemon_end = ends[1];
        exchange.question = find_question(name);
        // The exchange starts as if its first request had gone out already. The first reply given
        // to take() answers that request, and the first text asked() can read is the request after
        // it.
        exchange.sent = true;
        exchange.deadline = deadline_after(1000);
        init_list_tally(tally);
        // Clears the flags and counts; next_row must be set after it, as rows are numbered from 1.
        memset(&kept, 0, sizeof kept);
        kept.next_row = 1;
        sink = ListSink{&kept, keep_begin, keep_has, keep_entry, keep_rows};
    }
    ~AskedList()
    {
        close(exchange.client.fd);
        close(daemon_end);
    }

    ListStep take(const char *reply)
    {
        return take_list_reply(exchange, tally, reply, sink);
    }

    // The request the last reply asked, or "" for none.
    const char *asked()
    {
        // Shared by all calls: the text returned lasts until the next call, which overwrites it.
        static char request[REQUEST_CAPACITY + 1];
        // Takes one request off the socket. With none waiting, MSG_DONTWAIT makes recv return -1
        // at once, which becomes the empty text below, where a plain recv would block the test.
        ssize_t got = recv(daemon_end, request, REQUEST_CAPACITY, MSG_DONTWAIT);
        request[got > 0 ? got : 0] = '\0';
        return request;
    }
};

}  // namespace

UNIT_TEST(list, "stations: each answer's first line is its address, and the next request names it")
{
    AskedList list("ap_stations");
    REQUIRE(list.exchange.question != nullptr);
    CHECK(list.take("02:00:00:00:02:01\nflags=[AUTH]\n") == ListStep::asked_next);
    CHECK(strcmp("STA-NEXT 02:00:00:00:02:01", list.asked()) == 0);
    CHECK(list.take("02:00:00:00:02:02\naid=2\n") == ListStep::asked_next);
    CHECK(strcmp("STA-NEXT 02:00:00:00:02:02", list.asked()) == 0);
    CHECK(list.take("") == ListStep::ended);
    CHECK_EQUAL(size_t{2}, list.kept.address_count);
    CHECK_EQUAL(size_t{2}, list.tally.entries);
    // Tells a list that came to its own end from one stopped by a limit.
    CHECK(!list.tally.cut);
}

UNIT_TEST(list, "networks in range: the address is the bssid= field, the next request the id= field's digits")
{
    AskedList list("scan_results");
    REQUIRE(list.exchange.question != nullptr);
    CHECK(list.take("id=7\nbssid=02:00:00:01:00:07\nssid=home\n") == ListStep::asked_next);
    CHECK(strcmp("BSS NEXT-7", list.asked()) == 0);
    // Had no address been kept, the zeroed slot would read as an empty text, and the check would
    // fail without reading stray bytes.
    CHECK_TEXT("02:00:00:01:00:07", list.kept.addresses[0], strlen(list.kept.addresses[0]));
}

UNIT_TEST(list, "a list ends at FAIL, at an empty answer, at an address already in it, at an entry without one")
{
    const struct {
        const char *question;
        const char *first;
        const char *second;
        ListStep step;
        size_t entries;
    } rows[] = {
        {"ap_stations",  "02:00:00:00:02:01\na=1\n",        "FAIL\n",                          ListStep::ended, 1},
        {"ap_stations",  "02:00:00:00:02:01\na=1\n",        "",                                ListStep::ended, 1},
        {"ap_stations",  "02:00:00:00:02:01\na=1\n",        "02:00:00:00:02:01\na=1\n",        ListStep::ended, 1},
        {"ap_stations",  "02:00:00:00:02:01\na=1\n",        "not an address\na=1\n",           ListStep::ended, 1},
        {"ap_stations",  "02:00:00:00:02:01\na=1\n",        "UNKNOWN COMMAND\n",               ListStep::ended, 1},
        {"scan_results", "id=1\nbssid=02:00:00:01:00:01\n", "id=x\nbssid=02:00:00:01:00:02\n", ListStep::ended, 1},
        {"scan_results", "id=1\nbssid=02:00:00:01:00:01\n", "bssid=02:00:00:01:00:02\n",       ListStep::ended, 1},
    };
    for (const auto &row : rows) {
        // A new list for each row: several rows begin with the same address, which would count as
        // a repeat if the list were shared.
        AskedList list(row.question);
        CHECK(list.take(row.first) == ListStep::asked_next);
        if (!CHECK(list.take(row.second) == row.step))
            unit::fail(__FILE__, __LINE__, row.second);
        CHECK_EQUAL(row.entries, list.tally.entries);
        // Takes away the request that the first reply asked. Only then does an empty second read
        // show that the ending reply asked nothing more.
        list.asked();
        CHECK(strcmp("", list.asked()) == 0);
    }
}

UNIT_TEST(list, "a refusal of the first request refuses the question, but FAIL, which is an empty list")
{
    const struct {
        const char *reply;
        ListStep step;
    } rows[] = {
        {"UNKNOWN COMMAND\n", ListStep::refused},
        {"FAIL-BUSY\n",       ListStep::refused},
        {"FAIL\n",            ListStep::ended  },
        {"",                  ListStep::ended  },
    };
    for (const auto &row : rows) {
        AskedList list("ap_stations");
        if (!CHECK(list.take(row.reply) == row.step))
            unit::fail(__FILE__, __LINE__, row.reply);
        // Holds for all four rows: neither a refusal nor an empty list opens the sink's list.
        CHECK(!list.kept.begun);
    }
}

UNIT_TEST(list, "a list is cut at LIST_LIMIT entries and at LIST_BYTE_LIMIT bytes of replies")
{
    AskedList list("ap_stations");
    // Starts one entry below the limit, to spare the test that many replies. The first reply fills
    // the last place and still asks on; only a further entry ends the list as cut, and it is not
    // counted.
    list.tally.entries = LIST_LIMIT - 1;
    CHECK(list.take("02:00:00:00:02:01\na=1\n") == ListStep::asked_next);
    CHECK(list.take("02:00:00:00:02:02\na=1\n") == ListStep::ended);
    CHECK(list.tally.cut);
    CHECK_EQUAL(LIST_LIMIT, list.tally.entries);

    AskedList bytes("ap_stations");
    const char *reply = "02:00:00:00:02:01\na=1\n";
    // The reply is 22 bytes (17 of address, 3 of field, 2 newlines), so the first one brings the
    // tally to exactly the limit, which is allowed. The second would pass it: the list is cut and
    // its bytes are not added.
    bytes.tally.bytes = LIST_BYTE_LIMIT - strlen(reply);
    CHECK(bytes.take(reply) == ListStep::asked_next);
    CHECK(bytes.take("02:00:00:00:02:02\na=1\n") == ListStep::ended);
    CHECK(bytes.tally.cut);
    CHECK_EQUAL(LIST_BYTE_LIMIT, bytes.tally.bytes);
}

UNIT_TEST(list, "pages: a full page asks the rows after its last id; a short one, or a token not above, ends them")
{
    static char page[REPLY_CAPACITY + 1];
    // A page that fills the daemon's reply: rows up to within 256 bytes.
    auto full_page = [](int first_id) {
        size_t length = static_cast<size_t>(snprintf(page, sizeof page, "network id / ssid / bssid / flags\n"));
        // A row is 42 characters plus its id written twice, so 44 for id 7. Since one is added
        // only while more than 100 bytes are left, the last row is whole and the page still ends
        // within 100 bytes of full.
        for (int id = first_id; length < REPLY_CAPACITY - 100; ++id)
            length += static_cast<size_t>(snprintf(page + length, sizeof page - length,
                                                   "%d\tnetwork %d with a long name\tany\t[DISABLED]\n", id, id));
        return page;
    };
    AskedList list("networks");
    REQUIRE(list.exchange.question != nullptr);
    CHECK(list.take(full_page(0)) == ListStep::asked_next);
    const char *asked = list.asked();
    // The prefix is 22 characters long, so the id's digits begin at asked + 22.
    CHECK(strncmp("LIST_NETWORKS LAST_ID=", asked, 22) == 0);
    long last = strtol(asked + 22, nullptr, 10);
    CHECK(last > 0);
    CHECK(!list.tally.cut);
    AskedList short_list("networks");
    // The row has a usable id, 0, but the page is far from full, so no further page is asked.
    CHECK(short_list.take("network id / ssid / bssid / flags\n0\thome\tany\t[CURRENT]\n") == ListStep::ended);
    CHECK_EQUAL(size_t{1}, short_list.kept.rows);
    CHECK(!short_list.kept.misnumbered);
    AskedList refused("networks");
    // Unlike the station list, where FAIL to the first request means an empty list, a paged
    // question takes it as a refusal.
    CHECK(refused.take("FAIL\n") == ListStep::refused);
}

UNIT_TEST(list, "pages whose ids stop rising are cut there: a page again, one that goes back, an id named twice")
{
    const char *header = "network id / ssid / bssid / flags\n";
    const struct {
        const char *name;
        // -1 stands for no page before, and lets id 0 count as rising.
        long long after;  // the last page's last id
        const char *rows;
        // The rows before the first id that does not rise. After 5, the ids 6, 7, 2 keep two rows,
        // as 2 is not above 7; the ids 3, 4, 5 keep none, as 3 is already not above 5.
        size_t kept;
        bool cut;
    } rows[] = {
        {"rising rows",             -1, "0\ta\tany\t\n1\tb\tany\t\n5\tc\tany\t\n", 3, false},
        {"the last page again",     5,  "3\ta\tany\t\n4\tb\tany\t\n5\tc\tany\t\n", 0, true },
        {"back to before the last", 5,  "6\ta\tany\t\n7\tb\tany\t\n2\tc\tany\t\n", 2, true },
        {"an id twice in a page",   -1, "0\ta\tany\t\n1\tb\tany\t\n1\tc\tany\t\n", 2, true },
        {"one row, above",          5,  "6\ta\tany\t\n",                           1, false},
        {"one row, the last again", 5,  "5\ta\tany\t\n",                           0, true },
    };
    for (const auto &row : rows) {
        static char reply[REPLY_CAPACITY + 1];
        snprintf(reply, sizeof reply, "%s%s", header, row.rows);
        AskedList list("networks");
        // Stands in for an earlier page that ended at this id, so a single reply is enough to test
        // the step from one page to the next.
        list.tally.last_page_token = row.after;
        if (row.after >= 0)
            list.tally.begun = true;
        CHECK(list.take(reply) == ListStep::ended);
        // The checks stop at the first that fails, and the row's name is then reported as a
        // further failure.
        if (!CHECK_EQUAL(row.kept, list.kept.rows) || !CHECK_EQUAL(row.cut, list.tally.cut)
            || !CHECK_EQUAL(row.kept, list.tally.entries))
            unit::fail(__FILE__, __LINE__, row.name);
    }
}

UNIT_TEST(list, "pages are cut at LIST_LIMIT rows, numbered on from the last page's")
{
    AskedList list("networks");
    list.tally.entries = LIST_LIMIT - 1;
    // The tally claims LIST_LIMIT - 1 rows before this page, so its first row must be numbered
    // LIST_LIMIT. One place is left for two rows: the first is kept and the list is cut.
    list.kept.next_row = LIST_LIMIT;
    CHECK(list.take("network id / ssid / bssid / flags\n0\ta\tany\t\n1\tb\tany\t\n") == ListStep::ended);
    CHECK(list.tally.cut);
    CHECK_EQUAL(LIST_LIMIT, list.tally.entries);
    CHECK_EQUAL(size_t{1}, list.kept.rows);
    CHECK(!list.kept.misnumbered);
}

UNIT_TEST(list, "the last row's first column is the next page's token, one to ten digits")
{
    const struct {
        const char *reply;
        const char *token;
    } rows[] = {
        {"network id / ssid\n0\ta\n12\tb\n",    "12"   },
        {"network id / ssid\n",                 nullptr},
        {"network id / ssid\nx\ta\n",           nullptr},
        {"network id / ssid\n12345678901\ta\n", nullptr},
        {"",                                    nullptr},
    };
    for (const auto &row : rows) {
        const char *token = nullptr;
        size_t length = 0;
        bool found = find_last_row_token(row.reply, token, length);
        if (!CHECK_EQUAL(row.token != nullptr, found))
            unit::fail(__FILE__, __LINE__, row.reply);
        // The second condition keeps strlen off a null token when one was found against
        // expectation. The token found is compared by its length, as in "12\tb" more text follows
        // it.
        if (found && row.token != nullptr)
            CHECK_TEXT(row.token, token, length);
    }
}
