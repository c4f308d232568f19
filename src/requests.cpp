// Every request the module can send, and to which daemon: the one list.
// Each row is a question a Lua caller may ask by name; nothing a caller
// passes or a daemon answers can make the module send anything else. The
// one request built at run time is the station list's next step, whose
// address is checked to be an address first (is_station_address). Every
// request here only reads the daemon's state, but a monitor's, which
// subscribe to its events and leave it.
#include "supstat.h"

#include <string.h>

namespace supstat {

const Daemon WPA_SUPPLICANT = {"wpa_supplicant", "/var/run/wpa_supplicant", true, CONNECT_FAILURE};
const Daemon HOSTAPD = {"hostapd", "/var/run/hostapd", false, "connect hostapd fail"};

const Question QUESTIONS[] = {
    {"status", "STATUS", &WPA_SUPPLICANT, Answer::fields, nullptr, nullptr},
    {"signal", "SIGNAL_POLL", &WPA_SUPPLICANT, Answer::fields_or_refusal, nullptr, nullptr},
    {"networks", "LIST_NETWORKS", &WPA_SUPPLICANT, Answer::rows, "network id", "id ssid bssid flags "},
    {"mib", "MIB", &WPA_SUPPLICANT, Answer::fields_or_refusal, nullptr, nullptr},
    {"ap_status", "STATUS", &HOSTAPD, Answer::fields_or_refusal, nullptr, nullptr},
    {"ap_stations", "STA-FIRST", &HOSTAPD, Answer::stations, nullptr, nullptr},
    {"ap_config", "GET_CONFIG", &HOSTAPD, Answer::fields_or_refusal, nullptr, nullptr},
    {"ap_mib", "MIB", &HOSTAPD, Answer::fields_or_refusal, nullptr, nullptr},
};
const size_t QUESTION_COUNT = sizeof QUESTIONS / sizeof QUESTIONS[0];

// A monitor's requests. LEVEL 3 is the level every monitor is attached
// at: it changes nothing, and both daemons answer it OK only to an
// attached monitor.
const char MONITOR_ATTACH[] = "ATTACH";
const char MONITOR_DETACH[] = "DETACH";
const char MONITOR_CHECK[] = "LEVEL 3";

// The station list's next step: this word, a space and the address the
// previous answer began with.
const char STATION_NEXT[] = "STA-NEXT";

static_assert(sizeof "STA-NEXT 00:00:00:00:00:00" <= REQUEST_CAPACITY, "a station request fits");

const Question *find_question(const char *name)
{
    for (const Question &question : QUESTIONS)
        if (strcmp(question.name, name) == 0)
            return &question;
    return nullptr;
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
