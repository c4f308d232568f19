// An event as the daemons write it (event.cpp): "<LEVEL>" and the text,
// the text's name and its words.
#ifndef SUPSTAT_EXCHANGE_EVENT_H
#define SUPSTAT_EXCHANGE_EVENT_H

#include <stddef.h>

namespace supstat {

// An event's text after its level: `text` and `length`, and the level
// (the daemons write 0 to 5), or the whole datagram and level -1 where it
// has none: no "<" first, or anything but one to four digits before the
// ">".
struct EventText {
    const char *text;
    size_t length;
    int level;
};
EventText split_level(const char *datagram, size_t length);

// What read_event finds: `name` once, for the first word (after the level
// and an "IFNAME=..." word, whose name, where an interface can have it,
// is the field ifname), then `field` for each key=value word, brackets'
// words included (a quoted value without its quotes, its backslash
// escapes as the daemon wrote them), at most EVENT_FIELDS_MOST of them,
// and last the field address: the first word that is an address (or an
// address= word's address), else the bssid= field's, where there is one.
// ifname and address come from nowhere else: an ifname= word, or an
// address= word that is no address, is left out.
struct EventSink {
    void *context;
    void (*name)(void *context, const char *name, size_t length);
    void (*field)(void *context, const char *key, size_t key_length, const char *value, size_t value_length);
};
constexpr int EVENT_FIELDS_MOST = 64;

// Reads the event `text` (`length` bytes, its first line only; what is
// no field is left out) into its words.
void read_event(const char *text, size_t length, const EventSink &sink);

}  // namespace supstat

#endif
