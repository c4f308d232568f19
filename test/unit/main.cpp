// The unit tests' runner: `unit_tests [UNIT...]`.
#include "unit.h"

#include <stdio.h>

namespace unit {
namespace {

Test *tests = nullptr;
// Points at the link the next test is to be stored in: first `tests` itself, then the `next` of
// the test added last. Both pointers have constant initial values, so they are ready before any
// Register constructor runs, in whatever order the files' constructors come.
Test **last = &tests;
int failures = 0;
const Test *running = nullptr;
// One buffer for all calls of shown(), so its result must be used before the next call.
char shown_text[512];

}  // namespace

Register::Register(Test &test)
{
    *last = &test;
    last = &test.next;
}

bool fail(const char *file, int line, const char *what, const char *detail)
{
    ++failures;
    fprintf(stderr, "%s:%d: %s: %s: failed: %s%s%s\n", file, line, running->unit, running->name, what,
            detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    return false;
}

const char *shown(const char *expected, size_t expected_length, const char *actual, size_t actual_length)
{
    snprintf(shown_text, sizeof shown_text, "expected \"%.*s\", got \"%.*s\"", static_cast<int>(expected_length),
             expected, static_cast<int>(actual_length), actual);
    return shown_text;
}

}  // namespace unit

int main(int argc, char **argv)
{
    int run = 0;
    for (const unit::Test *test = unit::tests; test != nullptr; test = test->next) {
        // Without arguments every test runs; a unit named twice still runs its tests once.
        bool named = argc < 2;
        for (int i = 1; i < argc; ++i)
            named = named || strcmp(argv[i], test->unit) == 0;
        if (!named)
            continue;
        int before = unit::failures;
        unit::running = test;
        test->run();
        ++run;
        printf("[ %s ] %s: %s\n", unit::failures == before ? "OK" : "FAILED", test->unit, test->name);
    }
    printf("%d tests, %d failed checks\n", run, unit::failures);
    // A misspelt unit name would otherwise pass, having failed no check.
    if (run == 0) {
        fprintf(stderr, "unit_tests: no tests of the units named\n");
        return 1;
    }
    return unit::failures == 0 ? 0 : 1;
}
