// An event's level, name and fields.
#include "exchange/event.h"

#include "trace.h"
#include "unit.h"

using namespace supstat;

// split_level gives back the text after the level and the level itself, -1 where there is none.
// The two are judged apart: a closed pair of brackets is cut off even when what it holds is no
// level, so <12345>x leaves x with -1, while <3 without its '>' stays in the text.
UNIT_TEST(event, "the level is one to four digits between '<' and '>'; without one the whole text is the event")
{
    const struct {
        const char *datagram;
        const char *text;
        int level;
    } rows[] = {
        {"<3>CTRL-EVENT-CONNECTED", "CTRL-EVENT-CONNECTED", 3   },
        {"<0>x",                    "x",                    0   },
        {"<1234>x",                 "x",                    1234},
        {"<12345>x",                "x",                    -1  },
        {"<a>x",                    "x",                    -1  },
        {"<>x",                     "x",                    -1  },
        {"<3 no end",               "<3 no end",            -1  },
        {"3>x",                     "3>x",                  -1  },
        {"",                        "",                     -1  },
    };
    for (const auto &row : rows) {
        EventText event = split_level(row.datagram, strlen(row.datagram));
        // The text is compared by its length as well as its bytes. Where it differs, the level is
        // not compared, and the failure names the datagram, since every row shares this line.
        if (!CHECK_TEXT(row.text, event.text, event.length) || !CHECK_EQUAL(row.level, event.level))
            unit::fail(__FILE__, __LINE__, row.datagram);
    }
}

// The trace shows the order of telling: the interface from an IFNAME= word before the name, the
// name in angle brackets, the fields as they stand, and the address last, wherever in the text it
// was found. A bssid is told twice, as a field and as the address.
UNIT_TEST(event, "an event's name, its key=value words, brackets and quotes read, and its address")
{
    const struct {
        const char *text;
        // The first word is the name even with an '=' in it, as k=v shows. Reading stops at the
        // line feed, so SECOND and b=2 are not told. A quote never closed stays in the value,
        // which then runs to the end of the text.
        const char *trace;
    } rows[] = {
        {"<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed [id=0 id_str=]",
         "<CTRL-EVENT-CONNECTED>id=0;id_str=;address=02:00:00:00:01:00;"                                                                             },
        {"AP-STA-CONNECTED 02:00:00:00:02:01 keyid=x",                                         "<AP-STA-CONNECTED>keyid=x;address=02:00:00:00:02:01;"},
        {"<3>IFNAME=wlan0 CTRL-EVENT-SCAN-RESULTS",                                            "ifname=wlan0;<CTRL-EVENT-SCAN-RESULTS>"              },
        {"CTRL-EVENT-SSID ssid=\"my home\" bssid=02:00:00:00:01:00",
         "<CTRL-EVENT-SSID>ssid=my home;bssid=02:00:00:00:01:00;address=02:00:00:00:01:00;"                                                          },
        {"CTRL-EVENT-X a=\"open quote",                                                        "<CTRL-EVENT-X>a=\"open quote;"                       },
        {"FIRST\nSECOND b=2",                                                                  "<FIRST>"                                             },
        {"",                                                                                   ""                                                    },
        {"   ",                                                                                ""                                                    },
        {"k=v",                                                                                "<k=v>"                                               },
    };
    unit::Trace trace;
    for (const auto &row : rows) {
        read_event(row.text, strlen(row.text), unit::event_trace(trace));
        if (!CHECK_TEXT(row.trace, trace.text, trace.length))
            unit::fail(__FILE__, __LINE__, row.text);
    }
}

// Text inside a quoted value must not pass for fields of the event. In the first row the quote
// after the backslash does not end the ssid, so the ifname and the forged reason stay within it,
// and the reason told is the one after the closing quote.
UNIT_TEST(event, "a quoted value ends at its first unescaped quote; ifname and address come only from their places")
{
    const struct {
        const char *text;
        // Escapes are told as they came, not decoded. Two backslashes before a quote escape each
        // other, so that quote does end the value and next=1 is read. An address= word of the
        // right form wins over the bssid, one of another form is dropped, and an ifname= after the
        // name is never told.
        const char *trace;
    } rows[] = {
  // An SSID chosen by whoever runs a radio nearby, as wpa_supplicant
  // wrote it on real radios.
        {"<3>CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"a\\\" ifname=evil0 reason=FORGED x\" auth_failures=1 "
         "duration=10 "
         "reason=WRONG_KEY",                           "<CTRL-EVENT-SSID-TEMP-DISABLED>id=0;ssid=a\\\" ifname=evil0 reason=FORGED x;auth_failures=1;duration=10;"
         "reason=WRONG_KEY;"                                   },
        {"X ssid=\"back\\\\\" next=1",                          "<X>ssid=back\\\\;next=1;"          },
        {"X ssid=\"\\\"\\\"\" bssid=02:00:00:00:01:00",
         "<X>ssid=\\\"\\\";bssid=02:00:00:00:01:00;address=02:00:00:00:01:00;"                      },
        {"X ssid=\"open \\\" never closed",                     "<X>ssid=\"open \\\" never closed;" },
        {"CTRL-EVENT-DISCONNECTED address=../../etc reason=3",  "<CTRL-EVENT-DISCONNECTED>reason=3;"},
        {"X address=02:00:00:00:02:01 bssid=02:00:00:00:01:00",
         "<X>bssid=02:00:00:00:01:00;address=02:00:00:00:02:01;"                                    },
        {"X ifname=evil0 a=1",                                  "<X>a=1;"                           },
        {"IFNAME=a IFNAME=../../x NAME",                        "ifname=a;<NAME>"                   },
        {"IFNAME=../../x NAME",                                 "<NAME>"                            },
        {"IFNAME=wlan0 X ifname=evil0",                         "ifname=wlan0;<X>"                  },
    };
    unit::Trace trace;
    for (const auto &row : rows) {
        read_event(row.text, strlen(row.text), unit::event_trace(trace));
        if (!CHECK_TEXT(row.trace, trace.text, trace.length))
            unit::fail(__FILE__, __LINE__, row.text);
    }
}

UNIT_TEST(event, "at most EVENT_FIELDS_MOST fields are read, the address beside them")
{
    static char text[4096];
    // length is both the place of the next write and what the room left is worked out from. The
    // whole text comes to 702 bytes (4, then 680 for the fields, then 18), so the subtraction
    // cannot wrap.
    size_t length = static_cast<size_t>(snprintf(text, sizeof text, "MANY"));
    for (int i = 0; i < 100; ++i)
        length += static_cast<size_t>(snprintf(text + length, sizeof text - length, " k%d=%d", i, i));
    // The address stands behind all 100 fields, so it is found only if reading goes on after the
    // limit is reached.
    length += static_cast<size_t>(snprintf(text + length, sizeof text - length, " 02:00:00:00:02:01"));
    unit::Trace trace;
    read_event(text, length, unit::event_trace(trace));
    int fields = 0;
    // Each field told ends in one ';' and no value here holds another, so counting them counts the
    // fields.
    for (size_t i = 0; i < trace.length; ++i)
        fields += trace.text[i] == ';';
    // The one more is the address, which takes no place among the fields.
    CHECK_EQUAL(EVENT_FIELDS_MOST + 1, fields);
    // With k0 as the first, k63 is the 64th field and the last one told. These two names are
    // written out, so they must move with EVENT_FIELDS_MOST.
    CHECK(strstr(trace.text, "k63=63;") != nullptr);
    CHECK(strstr(trace.text, "k64=") == nullptr);
    CHECK(strstr(trace.text, "address=02:00:00:00:02:01;") != nullptr);
}
