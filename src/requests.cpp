// Every request the module can send, and to which daemon: the one list.
// Each row is a question a Lua caller may ask by name (and one action,
// SCAN, apart from them); nothing a caller
// passes or a daemon answers can make the module send anything else. The
// one request built at run time is a list's next step, whose token from
// the previous answer is checked to be an address or a number first
// (find_list_entry). Every
// request here only reads the daemon's state, but SCAN, which asks the
// radio to scan, and a monitor's, which subscribe to its events and leave
// it.
#include "exchange.h"

#include <string.h>

namespace supstat {

const Daemon WPA_SUPPLICANT = {"wpa_supplicant", "/var/run/wpa_supplicant", true, CONNECT_FAILURE, "monitor"};
const Daemon HOSTAPD = {"hostapd", "/var/run/hostapd", false, "connect hostapd fail", "ap_monitor"};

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

const Question QUESTIONS[] = {
    {"status",       "STATUS",        &WPA_SUPPLICANT, &FIELDS,            nullptr,            nullptr       },
    {"signal",       "SIGNAL_POLL",   &WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"scan_results", "BSS FIRST",     &WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, &NETWORKS_IN_RANGE, nullptr       },
    {"networks",     "LIST_NETWORKS", &WPA_SUPPLICANT, &NETWORK_ROWS,      nullptr,            &NETWORK_PAGES},
    {"mib",          "MIB",           &WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_status",    "STATUS",        &HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_stations",  "STA-FIRST",     &HOSTAPD,        &FIELDS_OR_REFUSAL, &STATIONS,          nullptr       },
    {"ap_config",    "GET_CONFIG",    &HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
    {"ap_mib",       "MIB",           &HOSTAPD,        &FIELDS_OR_REFUSAL, nullptr,            nullptr       },
};
const size_t QUESTION_COUNT = sizeof QUESTIONS / sizeof QUESTIONS[0];

// The one request that is no question: it makes the radio scan. Its
// answer is OK, or the daemon's word (FAIL-BUSY).
const Question SCAN = {"scan", "SCAN", &WPA_SUPPLICANT, &FIELDS_OR_REFUSAL, nullptr, nullptr};

// A monitor's requests. LEVEL 3 is the level every monitor is attached
// at: it changes nothing, and both daemons answer it OK only to an
// attached monitor.
// The word for what a limit cut: the second result of a list (never "no
// answer"), the third of an event longer than a datagram is read.
const char CUT[] = "cut";

const char MONITOR_ATTACH[] = "ATTACH";
const char MONITOR_DETACH[] = "DETACH";
const char MONITOR_CHECK[] = "LEVEL 3";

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

namespace {

// The value of the field `name` of `reply` (a line "name=value\n"), or
// null.
const char *field_value(const char *reply, const char *name, size_t &length)
{
    size_t name_length = strlen(name);
    for (const char *line = reply; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            return nullptr;
        if (strncmp(line, name, name_length) == 0 && line[name_length] == '=') {
            length = static_cast<size_t>(end - line) - name_length - 1;
            return line + name_length + 1;
        }
        line = end + 1;
    }
    return nullptr;
}

bool is_token(const char *text, size_t length)
{
    if (length == 0 || length > 10)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

}  // namespace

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
    entry.token = entry.address;
    entry.token_length = entry.address_length;
    if (list.token_field != nullptr) {
        entry.token = field_value(reply, list.token_field, entry.token_length);
        if (entry.token == nullptr || !is_token(entry.token, entry.token_length))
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
    if (header_end == nullptr || end == header_end)
        return false;
    const char *line = end;
    while (line > header_end + 1 && line[-1] != '\n')
        --line;
    token = line;
    token_length = strcspn(line, "\t\n");
    return is_token(token, token_length);
}

bool is_station_address(const char *text, size_t length)
{
    if (length != 17)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ':' : !hex)
            return false;
    }
    return true;
}

}  // namespace supstat
