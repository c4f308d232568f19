// The names that become part of a path or a request.
#include "exchange/names.h"

#include <net/if.h>

namespace supstat {

// The kernel's own rule for interface names. The name becomes part of a
// socket path, so anything that could leave the daemon's directory or be
// cut short is refused before any socket exists. The kernel's white space
// includes 0xA0, and it turns a '%' into a number when it makes a name, so
// no interface keeps one.
bool is_interface_name(const char *name, size_t length)
{
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '\0' || c == '/' || c == ':' || c == '%' || c == ' ' || (c >= '\t' && c <= '\r')
            || static_cast<unsigned char>(c) == 0xA0)
            return false;
    }
    return true;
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

bool is_decimal_token(const char *text, size_t length)
{
    if (length == 0 || length > 10)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

}  // namespace supstat
