// The names that become part of a path or a request, checked before any
// socket exists: an interface's, a station's address, and a list's token.
#ifndef SUPSTAT_EXCHANGE_NAMES_H
#define SUPSTAT_EXCHANGE_NAMES_H

#include <stddef.h>

namespace supstat {

// Whether an interface can be called `name` (`length` bytes), by the
// kernel's rule: such a name stays inside a daemon's directory.
bool is_interface_name(const char *name, size_t length);

// Whether `text` (`length` bytes) is a station address as the daemons write
// it: six pairs of hex digits joined by colons.
bool is_station_address(const char *text, size_t length);

// Whether `text` (`length` bytes) is one to ten decimal digits: a token a
// list's next request may carry.
bool is_decimal_token(const char *text, size_t length);

}  // namespace supstat

#endif
