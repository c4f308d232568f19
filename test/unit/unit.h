// The unit tests of the exchange (src/exchange), without Lua: each test is
// a function registered under the unit it checks; `unit_tests [UNIT...]`
// runs those of the units named (all when none is), and fails when a
// check does.
#ifndef SUPSTAT_TEST_UNIT_H
#define SUPSTAT_TEST_UNIT_H

#include <stddef.h>
#include <string.h>

namespace unit {

struct Test {
    const char *unit;
    const char *name;
    void (*run)();
    Test *next;
};

// Registers `test` (a static object's constructor does, before main).
struct Register {
    explicit Register(Test &test);
};

// Records a failed check of the running test, and whether it failed.
bool fail(const char *file, int line, const char *what, const char *detail = nullptr);

// Two texts as a failure shows them.
const char *shown(const char *expected, size_t expected_length, const char *actual, size_t actual_length);

}  // namespace unit

#define UNIT_JOIN2(a, b) a##b
#define UNIT_JOIN(a, b) UNIT_JOIN2(a, b)

// UNIT_TEST(unit, "what it shows") { body }
#define UNIT_TEST(unit_name, test_name)                                                                                \
    static void UNIT_JOIN(unit_test_, __LINE__)();                                                                     \
    static unit::Test UNIT_JOIN(unit_entry_, __LINE__) = {#unit_name, test_name, UNIT_JOIN(unit_test_, __LINE__),      \
                                                          nullptr};                                                    \
    static unit::Register UNIT_JOIN(unit_register_, __LINE__)(UNIT_JOIN(unit_entry_, __LINE__));                       \
    static void UNIT_JOIN(unit_test_, __LINE__)()

// A check that fails the test and goes on; REQUIRE ends the test.
#define CHECK(condition) ((condition) ? true : unit::fail(__FILE__, __LINE__, #condition))
#define REQUIRE(condition)                                                                                             \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            unit::fail(__FILE__, __LINE__, #condition);                                                                \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)
#define CHECK_EQUAL(expected, actual)                                                                                  \
    (((expected) == (actual)) ? true : unit::fail(__FILE__, __LINE__, #expected " == " #actual))
#define CHECK_TEXT(expected, actual, actual_length)                                                                    \
    ((strlen(expected) == (actual_length) && memcmp((expected), (actual), (actual_length)) == 0)                       \
         ? true                                                                                                        \
         : unit::fail(__FILE__, __LINE__, #actual,                                                                     \
                      unit::shown((expected), strlen(expected), (actual), (actual_length))))

#endif
