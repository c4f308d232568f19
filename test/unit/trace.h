// A sink of the decodings and of read_event that writes what it is told
// as a text: "[A,R]" for a table begun with room for A and R entries,
// "key=value;" for a field, "#N" for a row ended as the Nth, "<name>" for
// an event's name.
#ifndef SUPSTAT_TEST_TRACE_H
#define SUPSTAT_TEST_TRACE_H

#include "exchange/decoding.h"
#include "exchange/event.h"

#include <stdio.h>
#include <string.h>

namespace unit {

struct Trace {
    char text[8192];
    size_t length;
};

inline void add(Trace &trace, const char *format, int a, int b = 0)
{
    int written = snprintf(trace.text + trace.length, sizeof trace.text - trace.length, format, a, b);
    if (written > 0)
        trace.length += static_cast<size_t>(written);
}

inline void add_bytes(Trace &trace, const char *bytes, size_t length)
{
    if (trace.length + length < sizeof trace.text) {
        memcpy(trace.text + trace.length, bytes, length);
        trace.length += length;
        trace.text[trace.length] = '\0';
    }
}

inline void trace_begin(void *context, int array_size, int record_size)
{
    add(*static_cast<Trace *>(context), "[%d,%d]", array_size, record_size);
}

inline void trace_field(void *context, const char *key, size_t key_length, const char *value, size_t value_length)
{
    auto &trace = *static_cast<Trace *>(context);
    add_bytes(trace, key, key_length);
    add_bytes(trace, "=", 1);
    add_bytes(trace, value, value_length);
    add_bytes(trace, ";", 1);
}

inline void trace_end_row(void *context, int index)
{
    add(*static_cast<Trace *>(context), "#%d", index);
}

inline void trace_name(void *context, const char *name, size_t length)
{
    auto &trace = *static_cast<Trace *>(context);
    add_bytes(trace, "<", 1);
    add_bytes(trace, name, length);
    add_bytes(trace, ">", 1);
}

inline supstat::TableSink table_trace(Trace &trace)
{
    trace.length = 0;
    trace.text[0] = '\0';
    return supstat::TableSink{&trace, trace_begin, trace_field, trace_end_row};
}

inline supstat::EventSink event_trace(Trace &trace)
{
    trace.length = 0;
    trace.text[0] = '\0';
    return supstat::EventSink{&trace, trace_name, trace_field};
}

}  // namespace unit

#endif
