// The decodings of the replies, as a sink is told them.
#include "exchange/daemons.h"
#include "exchange/decoding.h"

#include "trace.h"
#include "unit.h"

using namespace supstat;

// Each reply is decoded into a trace that writes down what the sink was told, and the trace is
// compared as text. The second number in the brackets is the room asked for: a=1 and a=2 ask for
// 1, since the names are equal, yet both pairs are told.
UNIT_TEST(decoding, "fields: each name=value line, room for the names told apart, nothing of a last open pair")
{
    const struct {
        const char *reply;
        // A pair counts only once its line feed has come, so b=2 at the open end is neither
        // counted nor told. A line without '=' runs into the next name, which then holds the line
        // feed too.
        const char *trace;
    } rows[] = {
        {"a=1\nb=2\n",        "[0,2]a=1;b=2;"       },
        {"",                  "[0,0]"               },
        {"\n\n\n",            "[0,0]"               },
        {"a=1\na=2\n",        "[0,1]a=1;a=2;"       },
        {"a=1\nb=2",          "[0,1]a=1;"           },
        {"key=x=y\n",         "[0,1]key=x=y;"       },
        {"no field\nk=v\n",   "[0,1]no field\nk=v;" },
        {"=empty name\nk=\n", "[0,2]=empty name;k=;"},
        {"FAIL\n",            "[0,0]"               },
    };
    unit::Trace trace;
    for (const auto &row : rows) {
        FIELDS.decode(FIELDS, row.reply, unit::table_trace(trace));
        if (!CHECK_TEXT(row.trace, trace.text, trace.length))
            unit::fail(__FILE__, __LINE__, row.reply);
    }
}

UNIT_TEST(decoding, "a refusal is one line without '=': the word, its line feed left out")
{
    const struct {
        const char *reply;
        // 0 stands for no refusal. The shape decides, not the word: OK gives 2, while FAIL
        // followed by a second line gives 0.
        size_t word;
    } rows[] = {
        {"FAIL\n",            4 },
        {"FAIL",              4 },
        {"UNKNOWN COMMAND\n", 15},
        {"FAIL-BUSY\n",       9 },
        {"a=1\n",             0 },
        {"",                  0 },
        {"\n",                0 },
        {"FAIL\nmore\n",      0 },
        {"OK\n",              2 },
    };
    for (const auto &row : rows) {
        if (!CHECK_EQUAL(row.word, refusal_length(row.reply)))
            unit::fail(__FILE__, __LINE__, row.reply);
        CHECK_EQUAL(row.word, FIELDS_OR_REFUSAL.refusal(FIELDS_OR_REFUSAL, row.reply));
        // FIELDS never reports these as refusals; FAIL then simply decodes to no pairs.
        CHECK_EQUAL(size_t{0}, FIELDS.refusal(FIELDS, row.reply));
    }
}

UNIT_TEST(decoding, "rows: the columns of each line under the header, a missing one empty, the rest left out")
{
    const Question *networks = find_question("networks");
    REQUIRE(networks != nullptr);
    const Decoding &rows_decoding = *networks->decoding;
    const struct {
        const char *reply;
        size_t refusal;
        // The leading [2,0] gives the row count; each row then opens with [0,4] for its four
        // columns and ends with # and its number, counted from 1.
        const char *trace;
    } rows[] = {
        {"network id / ssid / bssid / flags\n0\thome\tany\t[CURRENT]\n",    0,
         "[1,0][0,4]id=0;ssid=home;bssid=any;flags=[CURRENT];#1"                       },
        {"network id / ssid / bssid / flags\n",                             0,  "[0,0]"},
        {"",                                                                0,  "[0,0]"},
        {"network id / ssid / bssid / flags\n1\tcafe\n2\tx\ty\tz\textra\n", 0,
         "[2,0][0,4]id=1;ssid=cafe;bssid=;flags=;#1[0,4]id=2;ssid=x;bssid=y;flags=z;#2"},
        {"network id / ssid / bssid / flags\n3\tlast line open",            0,  "[0,0]"},
        {"FAIL\n",                                                          4,  nullptr},
        {"UNKNOWN COMMAND\n",                                               15, nullptr},
    };
    unit::Trace trace;
    for (const auto &row : rows) {
        // The header alone is also one line without '=', yet it must give 0 here: an empty table
        // is an answer.
        if (!CHECK_EQUAL(row.refusal, rows_decoding.refusal(rows_decoding, row.reply)))
            unit::fail(__FILE__, __LINE__, row.reply);
        // A refused reply has no table to compare, so only its length is checked.
        if (row.trace == nullptr)
            continue;
        rows_decoding.decode(rows_decoding, row.reply, unit::table_trace(trace));
        if (!CHECK_TEXT(row.trace, trace.text, trace.length))
            unit::fail(__FILE__, __LINE__, row.reply);
    }
}
