-- Queries pending at once in one process: N queries started together
-- (N = 1, 16, 64, 256), their descriptors waited on in one poll as an
-- event loop waits, each asked for its result when its descriptor is
-- ready or its time is up; rounds of that until BENCH_QUERY_CALLS queries
-- are done. Against the stand-in daemon and, inside the real-peer fixture,
-- the real wpa_supplicant. Prints answered queries per second, the median
-- and 99th percentile time from query() to the result, misses, and how
-- often result() was asked per query (with the daemon's queue of 10 full,
-- every query waiting for room wakes for each slot freed). Compare with
-- the forked status() callers of bench/concurrency.lua. "refused" counts
-- queries that found no daemon socket to connect to: wpa_supplicant makes
-- its control socket anew when replies it cannot send pile up. Run by
-- bench/run.
local ptime = require "posix.time"
local ppoll = require "posix.poll"

package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local supstat = scene.supstat

local TOTAL = tonumber(os.getenv("BENCH_QUERY_CALLS")) or 60000
local RUNS = tonumber(os.getenv("BENCH_SWEEP_RUNS")) or 5
local PENDING = {1, 16, 64, 256}

local function now_us()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3
end

-- One round: n queries at once, waited for together.
local function round(ifname, n, times, counts)
  local pending, started = {}, {}
  local left = n
  for i = 1, n do
    started[i] = now_us()
    pending[i] = supstat.query(ifname)
    if not pending[i] then
      -- The daemon's socket was not there to connect to.
      counts.misses, counts.refused, left = counts.misses + 1, counts.refused + 1, left - 1
    end
  end
  while left > 0 do
    local fds, timeout = {}, 1000
    for i, q in pairs(pending) do
      local fields = q:result()
      counts.asked = counts.asked + 1
      if fields then
        times[#times + 1] = now_us() - started[i]
        if fields.wpa_state ~= "COMPLETED" then counts.misses = counts.misses + 1 end
        pending[i] = nil
        left = left - 1
      else
        fds[q:fd()] = {events = q:events() == "w" and {OUT = true} or {IN = true}}
        timeout = math.min(timeout, math.ceil(q:timeout() * 1000))
      end
    end
    if left > 0 then ppoll.poll(fds, timeout) end
  end
end

local function point(ifname, n)
  local times, counts = {}, {asked = 0, misses = 0, refused = 0}
  local rounds = math.ceil(TOTAL / n)
  local start = now_us()
  for _ = 1, rounds do round(ifname, n, times, counts) end
  local elapsed = (now_us() - start) / 1e6
  table.sort(times)
  local calls = rounds * n
  return {
    rate = (calls - counts.misses) / elapsed,
    median = scene.percentile(times, 0.5),
    p99 = scene.percentile(times, 0.99),
    misses = counts.misses,
    refused = counts.refused,
    asked = counts.asked / calls,
  }
end

local _, targets, reply = scene.start()
print(string.format("%d queries per point; the median of %d runs; %d-byte reply; times in microseconds",
  TOTAL, RUNS, #reply))
print(string.format("%-16s %8s %12s %10s %10s %8s %8s %14s", "against", "pending", "queries/s", "median", "p99",
  "misses", "refused", "result()/query"))
for _, target in ipairs(targets) do
  for _, n in ipairs(PENDING) do
    local runs = {}
    for i = 1, RUNS do runs[i] = point(target[2], n) end
    table.sort(runs, function(a, b) return a.rate < b.rate end)
    local r = runs[math.ceil(RUNS / 2)]
    print(string.format("%-16s %8d %12.0f %10.1f %10.1f %8d %8d %14.2f", target[1], n, r.rate, r.median, r.p99,
      r.misses, r.refused, r.asked))
    io.stdout:flush()
  end
end
scene.finish()
