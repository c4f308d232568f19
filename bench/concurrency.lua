-- The concurrency sweep: N callers at once (forked processes, N = 1, 4,
-- 16, 64, 128, 256), each making a bounded number of calls, against the
-- stand-in daemon and, inside the real-peer fixture, against the real
-- wpa_supplicant; for status(), the floor (the same exchange in C) and the
-- luaposix version. Prints for each: answered calls per second of all
-- callers together, median and 99th percentile time per call, and misses
-- (calls that did not get the daemon's reply). Run by bench/run.
local unistd = require "posix.unistd"
local wait = require "posix.sys.wait"
local ptime = require "posix.time"

package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local build_dir, supstat = scene.build_dir, scene.supstat
local luaposix_status = require "luaposix_status"

-- Calls per sweep point, shared among its callers.
local TOTAL = tonumber(os.getenv("BENCH_SWEEP_CALLS")) or 60000
-- Each point is measured this many times; the run with the median rate
-- is shown. The README's figures are the median of 5.
local RUNS = tonumber(os.getenv("BENCH_SWEEP_RUNS")) or 5
local CALLERS = {1, 4, 16, 64, 128, 256}
if os.getenv("BENCH_SWEEP_CALLERS") then
  CALLERS = {}
  for n in os.getenv("BENCH_SWEEP_CALLERS"):gmatch("%d+") do CALLERS[#CALLERS + 1] = tonumber(n) end
end

local function now_us()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3
end

-- Writes all of `text` to `fd`.
local function write_all(fd, text)
  while #text > 0 do
    local written = assert(unistd.write(fd, text))
    text = text:sub(written + 1)
  end
end

local function read_all(fd)
  local chunks = {}
  while true do
    local chunk = unistd.read(fd, 65536)
    if not chunk or chunk == "" then break end
    chunks[#chunks + 1] = chunk
  end
  unistd.close(fd)
  return table.concat(chunks)
end

-- A worker in Lua: waits for the start, makes `calls` calls of f(ifname),
-- and reports "start end misses" and each call's microseconds.
local function lua_worker(f, ifname, calls, expected, go, into)
  unistd.read(go, 1)
  local times, misses = {}, 0
  local start = now_us()
  for i = 1, calls do
    local before = now_us()
    local fields = f(ifname)
    times[i] = now_us() - before
    if not (fields and fields.wpa_state == expected) then misses = misses + 1 end
  end
  local finish = now_us()
  for i = 1, calls do times[i] = string.format("%.1f", times[i]) end
  write_all(into, string.format("%.1f %.1f %d\n%s\n", start, finish, misses, table.concat(times, " ")))
end

local subjects = {
  {"status()", function(...) lua_worker(supstat.status, ...) end},
  {"floor (C)", function(ifname, calls, _, go, into)
    unistd.dup2(go, 0)
    unistd.dup2(into, 1)
    unistd.exec(build_dir .. "/floor_exchange", {"--sweep", tostring(calls), ifname})
    unistd._exit(127)
  end},
  {"luaposix", function(...) lua_worker(luaposix_status, ...) end},
}
-- Another build of the module (bench/run's BENCH_BASELINE), side by side.
local baseline_status = scene.baseline_status()
if baseline_status then
  subjects[#subjects + 1] = {"baseline", function(...) lua_worker(baseline_status, ...) end}
end

if os.getenv("BENCH_SWEEP_SUBJECTS") then
  local wanted, kept = os.getenv("BENCH_SWEEP_SUBJECTS"), {}
  for _, subject in ipairs(subjects) do
    if wanted:find(subject[1], 1, true) then kept[#kept + 1] = subject end
  end
  subjects = kept
end

-- One point of the sweep: `callers` processes released at once.
local function sweep_point(subject, ifname, callers, expected)
  local calls = math.ceil(TOTAL / callers)
  local go, start = assert(unistd.pipe())
  local workers = {}
  for i = 1, callers do
    local from, into = assert(unistd.pipe())
    local pid = assert(unistd.fork())
    if pid == 0 then
      unistd.close(start)
      unistd.close(from)
      for _, other in ipairs(workers) do unistd.close(other.from) end
      subject[2](ifname, calls, expected, go, into)
      unistd._exit(0)
    end
    unistd.close(into)
    workers[i] = {pid = pid, from = from}
  end
  unistd.close(go)
  local released = now_us()
  unistd.close(start)
  local times, misses, last = {}, 0, released
  for _, worker in ipairs(workers) do
    local report = read_all(worker.from)
    wait.wait(worker.pid)
    local first, finish, missed, rest = report:match("^(%S+) (%S+) (%d+)\n(.*)$")
    assert(first, subject[1] .. ": a worker reported nothing")
    last = math.max(last, tonumber(finish))
    misses = misses + tonumber(missed)
    for t in rest:gmatch("%S+") do times[#times + 1] = tonumber(t) end
  end
  table.sort(times)
  local total = callers * calls
  return {
    rate = (total - misses) / ((last - released) / 1e6),
    median = scene.percentile(times, 0.5),
    p99 = scene.percentile(times, 0.99),
    max = times[#times],
    misses = misses,
    calls = total,
  }
end

local _, targets, reply = scene.start()

print(string.format("%d calls per point, shared among the callers; the median of %d runs; " ..
  "%d-byte reply; times in microseconds", TOTAL, RUNS, #reply))
print(string.format("%-16s %-10s %8s %12s %10s %10s %10s %8s", "against", "subject", "callers",
  "calls/s", "median", "p99", "longest", "misses"))
-- The subjects take turns run by run, so that the machine's drift falls
-- on all of them alike.
for _, target in ipairs(targets) do
  for _, callers in ipairs(CALLERS) do
    local runs = {}
    for _, subject in ipairs(subjects) do runs[subject] = {} end
    for i = 1, RUNS do
      for _, subject in ipairs(subjects) do
        runs[subject][i] = sweep_point(subject, target[2], callers, "COMPLETED")
      end
    end
    for _, subject in ipairs(subjects) do
      table.sort(runs[subject], function(a, b) return a.rate < b.rate end)
      local r = runs[subject][math.ceil(RUNS / 2)]
      print(string.format("%-16s %-10s %8d %12.0f %10.1f %10.1f %10.1f %8d", target[1], subject[1],
        callers, r.rate, r.median, r.p99, r.max, r.misses))
    end
    io.stdout:flush()
  end
end

scene.finish()
