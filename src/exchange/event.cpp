// An event's words: its name and its fields, from the text a daemon sent
// (or a monitor's read() gave), without Lua. Both daemons write an event
// as its name, then words: key=value words (a value may be in double
// quotes, spaces and all), words in square brackets ("[id=0 id_str=]"),
// addresses, and words of prose ("- Connection to ... completed"). Any
// text is read; what is not a field is left out, and nothing is read past
// the text's length or a line feed.
#include "exchange/event.h"

#include "exchange/names.h"

#include <string.h>

namespace supstat {

namespace {

bool is_key_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
           || c == '.';
}

// The length of the level "<N>" at the text's start (0 where there is
// none).
size_t level_length(const char *text, size_t length)
{
    if (length < 3 || text[0] != '<')
        return 0;
    size_t i = 1;
    while (i < length && i < 4 && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i > 1 && i < length && text[i] == '>' ? i + 1 : 0;
}

// The most digits an event's level may have (the daemons write one).
constexpr int MAX_LEVEL_DIGITS = 4;

// The level between an event's '<' and '>' (`digits` to `end`), or -1.
int event_level(const char *digits, const char *end)
{
    if (end == digits || end - digits > MAX_LEVEL_DIGITS)
        return -1;
    int level = 0;
    for (const char *digit = digits; digit < end; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        level = level * 10 + (*digit - '0');
    }
    return level;
}

// Where the quoted value that opens at `quote` ends: the first '"' after
// it that no backslash escapes (a daemon writes a '"' or a backslash
// inside one as a backslash and the character), or `length` where none
// does.
size_t closing_quote(const char *text, size_t quote, size_t length)
{
    for (size_t i = quote + 1; i < length; ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return length;
}

}  // namespace

EventText split_level(const char *datagram, size_t length)
{
    const char *end =
        length > 0 && datagram[0] == '<' ? static_cast<const char *>(memchr(datagram, '>', length)) : nullptr;
    if (end == nullptr)
        return EventText{datagram, length, -1};
    return EventText{end + 1, length - static_cast<size_t>(end + 1 - datagram), event_level(datagram + 1, end)};
}

void read_event(const char *text, size_t length, const EventSink &sink)
{
    const char *line_feed = static_cast<const char *>(memchr(text, '\n', length));
    if (line_feed != nullptr)
        length = static_cast<size_t>(line_feed - text);
    size_t i = level_length(text, length);
    const char *address = nullptr;
    const char *bssid = nullptr;
    int fields = 0;
    bool named = false;
    bool prefixed = false;
    while (i < length) {
        while (i < length && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        size_t start = i;
        // A word in brackets is read as the words inside them.
        if (i < length && text[i] == '[') {
            ++i;
            continue;
        }
        size_t key_end = i;
        while (key_end < length && is_key_byte(text[key_end]))
            ++key_end;
        if (key_end > start && key_end < length && text[key_end] == '=' && named) {
            size_t value = key_end + 1;
            size_t value_end = value;
            if (value < length && text[value] == '"') {
                size_t quote = closing_quote(text, value, length);
                if (quote < length) {
                    ++value;
                    value_end = quote;
                    i = quote + 1;
                } else {
                    value_end = length;
                    i = length;
                }
            } else {
                while (value_end < length && text[value_end] != ' ' && text[value_end] != '\t'
                       && text[value_end] != ']')
                    ++value_end;
                i = value_end;
            }
            const char *key = text + start;
            size_t key_length = key_end - start;
            bool is_address = is_station_address(text + value, value_end - value);
            // The module's own two fields come only from where it reads
            // them: ifname from the prefix, address from an address.
            if (key_length == 6 && memcmp(key, "ifname", 6) == 0)
                continue;
            if (key_length == 7 && memcmp(key, "address", 7) == 0) {
                if (address == nullptr && is_address)
                    address = text + value;
                continue;
            }
            if (fields < EVENT_FIELDS_MOST) {
                ++fields;
                sink.field(sink.context, key, key_length, text + value, value_end - value);
            }
            if (key_length == 5 && memcmp(key, "bssid", 5) == 0 && is_address)
                bssid = text + value;
            continue;
        }
        while (i < length && text[i] != ' ' && text[i] != '\t')
            ++i;
        size_t end = i;
        if (end > start && text[end - 1] == ']')
            --end;
        if (end == start)
            continue;
        if (!named) {
            // "IFNAME=wlan0 " before the name: the events of a global
            // control socket. Only the first such word is the interface's,
            // and only where it names one.
            if (end - start > 7 && memcmp(text + start, "IFNAME=", 7) == 0) {
                if (!prefixed && is_interface_name(text + start + 7, end - start - 7) && fields < EVENT_FIELDS_MOST) {
                    ++fields;
                    sink.field(sink.context, "ifname", 6, text + start + 7, end - start - 7);
                }
                prefixed = true;
                continue;
            }
            named = true;
            sink.name(sink.context, text + start, end - start);
        } else if (address == nullptr && is_station_address(text + start, end - start)) {
            address = text + start;
        }
    }
    if (address == nullptr && bssid != nullptr)
        address = bssid;
    if (address != nullptr)
        sink.field(sink.context, "address", 7, address, 17);
}

}  // namespace supstat
