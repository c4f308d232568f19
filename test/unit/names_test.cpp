// The names that become part of a path or a request.
#include "exchange/names.h"

#include "unit.h"

using namespace supstat;

UNIT_TEST(names, "an interface name is what the kernel allows, and nothing that leaves a directory")
{
    const struct {
        const char *name;
        // Given apart from the text, as strlen would stop at the zero byte in "wl\0an" and pass
        // only "wl" to the check.
        size_t length;
        bool valid;
    } rows[] = {
        {"wlan0",            5,  true },
        {"a",                1,  true },
        {"br-lan.100",       10, true },
        {"123456789012345",  15, true },
        {"1234567890123456", 16, false},
        {"",                 0,  false},
        {".",                1,  false},
        {"..",               2,  false},
        {"...",              3,  true },
        {"a/b",              3,  false},
        {"wl an",            5,  false},
        {"wl\tan",           5,  false},
        {"wl:1",             4,  false},
        {"wl%d",             4,  false},
        {"wl\0an",           5,  false},
        {"wl\xa0n",          4,  false},
        {"wl\xc3\xa9",       4,  true },
    };
    for (const auto &row : rows) {
        // Bytes above 127 are not refused as such: the two of "\xc3\xa9" pass, while 0xa0, which
        // the kernel counts as a space, does not.
        if (!CHECK_EQUAL(row.valid, is_interface_name(row.name, row.length)))
            unit::fail(__FILE__, __LINE__, row.name);
    }
}

UNIT_TEST(names, "a station address is six pairs of hex digits joined by colons")
{
    const struct {
        const char *text;
        bool valid;
    } rows[] = {
        {"02:00:00:00:01:00",  true },
        {"AA:bb:CC:dd:EE:ff",  true },
        {"02:00:00:00:01:0",   false},
        {"02:00:00:00:01:000", false},
        {"02-00-00-00-01-00",  false},
        {"02:00:00:00:01:0g",  false},
        {"0200:00:00:01:00:",  false},
    };
    for (const auto &row : rows) {
        // Length alone does not decide: "0200:00:00:01:00:" has the right 17 characters and only
        // hex digits and colons, but the colons are in the wrong places.
        if (!CHECK_EQUAL(row.valid, is_station_address(row.text, strlen(row.text))))
            unit::fail(__FILE__, __LINE__, row.text);
    }
}

UNIT_TEST(names, "a list's token is one to ten decimal digits")
{
    const struct {
        const char *text;
        bool valid;
    } rows[] = {
        {"0",           true },
        {"4294967295",  true },
        {"12345678901", false},
        {"",            false},
        {"-1",          false},
        {"1a",          false},
        {" 1",          false},
    };
    for (const auto &row : rows) {
        // The limit is on the count of digits: 4294967295 has ten and passes, 12345678901 has
        // eleven and does not. Signs and spaces are refused, even before a digit.
        if (!CHECK_EQUAL(row.valid, is_decimal_token(row.text, strlen(row.text))))
            unit::fail(__FILE__, __LINE__, row.text);
    }
}
