// The daemons and every request the module can send them. Every request
// here only reads the daemon's state, but SCAN, which asks the radio to
// scan, and a monitor's (link.cpp), which subscribe to its events and
// leave them.
#include "exchange/daemons.h"

#include <string.h>

namespace supstat {

const Daemon DAEMONS[DAEMON_COUNT] = {
    {"wpa_supplicant", "/var/run/wpa_supplicant", true,  "connect wpa_supplicant fail", "monitor"   },
    {"hostapd",        "/var/run/hostapd",        false, "connect hostapd fail",        "ap_monitor"},
};

namespace {

constexpr const Daemon *WPA_SUPPLICANT = &DAEMONS[0];
constexpr const Daemon *HOSTAPD = &DAEMONS[1];

// hostapd's stations: STA-FIRST, then STA-NEXT and the address the
// previous answer began with. wpa_supplicant's table of networks in range:
// BSS FIRST, then BSS NEXT-ID with the id= of the previous answer (the
// daemon's own numbers, not consecutive), each answer its fields.
const List STATIONS = {"STA-NEXT ", nullptr, nullptr};
const List NETWORKS_IN_RANGE = {"BSS NEXT-", "bssid", "id"};

// wpa_supplicant's configured networks: a header line, then a row each;
// where they do not fit its reply (4,096 bytes), the rest come with
// LIST_NETWORKS LAST_ID=N, the networks after id N (a read-only request
// too). A row takes at most some 230 bytes (an SSID of 32 bytes written
// as \xNN escapes, a bssid, every flag).
const Decoding NETWORK_ROWS = {rows_refusal, decode_rows, "network id", "id ssid bssid flags "};
const Pages NETWORK_PAGES = {"LIST_NETWORKS LAST_ID=", 256};

}  // namespace

const Question QUESTIONS[] = {
    {"status",       "STATUS",        WPA_SUPPLICANT, &FIELDS,            nullptr,            nullptr       },
    {"signal",       "SIGNAL_POLL",   WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"scan_results", "BSS FIRST",     WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, &NETWORKS_IN_RANGE, nullptr       },
    {"networks",     "LIST_NETWORKS", WPA_SUPPLICANT, &NETWORK_ROWS,      nullptr,            &NETWORK_PAGES},
    {"mib",          "MIB",           WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_status",    "STATUS",        HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_stations",  "STA-FIRST",     HOSTAPD,        &FIELDS_OR_REFUSAL, &STATIONS,          nullptr       },
    {"ap_config",    "GET_CONFIG",    HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_mib",       "MIB",           HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
};
const size_t QUESTION_COUNT = sizeof QUESTIONS / sizeof QUESTIONS[0];

// Its answer is OK, or the daemon's word (FAIL-BUSY).
const Question SCAN = {"scan", "SCAN", WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr, nullptr};

static_assert(sizeof "STA-NEXT 00:00:00:00:00:00" <= REQUEST_CAPACITY, "a station request fits");
static_assert(sizeof "BSS NEXT-4294967295" <= REQUEST_CAPACITY, "a network's request fits");
static_assert(sizeof "LIST_NETWORKS LAST_ID=4294967295" <= REQUEST_CAPACITY, "a page's request fits");

const Question *find_question(const char *name)
{
    for (const Question &question : QUESTIONS)
        if (strcmp(question.name, name) == 0)
            return &question;
    return nullptr;
}

}  // namespace supstat
