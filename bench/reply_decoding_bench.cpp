// Times the reply decoding alone: replies of name=value lines from 100
// bytes to 4 KiB decoded into a fresh table, as status() does after the
// exchange. Prints nanoseconds per decoding, median of repeated runs.
#include "binding/binding.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

double now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Lines like the daemon's, "field07=value 7 ...", up to `size` bytes.
std::string reply_of(size_t size)
{
    std::string reply;
    for (int i = 0;; ++i) {
        char line[64];
        int length = snprintf(line, sizeof line, "field%02d=value %d of the reply\n", i, i);
        if (reply.size() + static_cast<size_t>(length) > size)
            break;
        reply.append(line, static_cast<size_t>(length));
    }
    return reply;
}

}  // namespace

int main()
{
    lua_State *L = luaL_newstate();
    const size_t sizes[] = {100, 250, 500, 1000, 2000, 4096};
    printf("%8s %8s %14s %12s\n", "bytes", "fields", "ns/decoding", "ns/field");
    for (size_t size : sizes) {
        std::string reply = reply_of(size);
        size_t fields = static_cast<size_t>(std::count(reply.begin(), reply.end(), '\n'));
        const int decodings = 20000;
        std::vector<double> runs;
        for (int run = 0; run < 9; ++run) {
            double start = now_ns();
            for (int i = 0; i < decodings; ++i) {
                supstat::push_status_table(L, reply.c_str());
                lua_settop(L, 0);
            }
            runs.push_back((now_ns() - start) / decodings);
        }
        std::sort(runs.begin(), runs.end());
        printf("%8zu %8zu %14.0f %12.1f\n", reply.size(), fields, runs[4], runs[4] / static_cast<double>(fields));
    }
    lua_close(L);
    return 0;
}
