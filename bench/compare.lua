-- Times status() side by side, run by run, with query() waited for in a
-- poll; the floor (the module's own exchange in C, nothing else); the
-- exchange as first designed, in C; the same in Lua on luaposix; under
-- LuaJIT, a client in LuaJIT's FFI; io.popen of wpa_cli; and, where
-- BENCH_BASELINE_MODULE names another build of the module, that build's
-- status() in the same process. Against the stand-in daemon and, inside
-- the real-peer fixture, the real daemon. Prints per-call medians over
-- repeated runs and each one's ratio to status(). Run by bench/run, which
-- sets the scene.
local ptime = require "posix.time"
local ppoll = require "posix.poll"

package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local build_dir, supstat = scene.build_dir, scene.supstat
local luaposix_status = require "luaposix_status"
local popen_status = require "popen_status"

local RUNS = tonumber(os.getenv("BENCH_RUNS")) or 21
local CALLS = tonumber(os.getenv("BENCH_CALLS")) or 1000
local POPEN_CALLS = tonumber(os.getenv("BENCH_POPEN_CALLS")) or 20

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e9 + t.tv_nsec
end

local function median(values)
  local sorted = {}
  for i, v in ipairs(values) do sorted[i] = v end
  table.sort(sorted)
  local n = #sorted
  if n % 2 == 1 then return sorted[(n + 1) / 2] end
  return (sorted[n / 2] + sorted[n / 2 + 1]) / 2
end

-- Nanoseconds per call of f(ifname) over `calls` calls; fails on a miss.
local function per_call(f, ifname, calls)
  local start = now()
  for _ = 1, calls do
    local fields = f(ifname)
    if not (fields and fields.wpa_state) then error("no reply from " .. ifname) end
  end
  return (now() - start) / calls
end

local function c_per_call(program, ifname, calls)
  local run = assert(io.popen(string.format("'%s/%s' %d '%s'", build_dir, program, calls, ifname)))
  local ns, missed = run:read("*n", "*n")
  run:close()
  assert(missed == 0, program .. " missed replies from " .. ifname)
  return ns
end

-- query(), waited for as an event loop waits: a poll of its descriptor,
-- then result().
local function query_status(ifname)
  local q = supstat.query(ifname)
  if not q then return nil end
  local fields
  repeat
    ppoll.poll({[q:fd()] = {events = q:events() == "w" and {OUT = true} or {IN = true}}},
      math.ceil(q:timeout() * 1000))
    fields = q:result()
  until fields
  return fields
end

local subjects = {
  {"status()", function(ifname) return per_call(supstat.status, ifname, CALLS) end},
  {"query()", function(ifname) return per_call(query_status, ifname, CALLS) end},
  {"floor (C)", function(ifname) return c_per_call("floor_exchange", ifname, CALLS) end},
  {"first design (C)", function(ifname) return c_per_call("spec_exchange", ifname, CALLS) end},
  {"luaposix", function(ifname) return per_call(luaposix_status, ifname, CALLS) end},
}
if jit then
  local ffi_status = require "ffi_status"
  subjects[#subjects + 1] = {"LuaJIT FFI", function(ifname) return per_call(ffi_status, ifname, CALLS) end}
end
local baseline = os.getenv("BENCH_BASELINE_MODULE")
if baseline and baseline ~= "" then
  local open = assert(package.loadlib(baseline, "luaopen_supstat"))
  local baseline_status = open().status
  subjects[#subjects + 1] = {"baseline status()", function(ifname) return per_call(baseline_status, ifname, CALLS) end}
end
subjects[#subjects + 1] = {"popen wpa_cli", function(ifname) return per_call(popen_status, ifname, POPEN_CALLS) end}

local stand_in, targets, reply = scene.start()
-- Callers on the first CPU, daemons on the second: less scheduling noise
-- between the subjects (bench/run pins this process).
local function pin_daemon(pid)
  os.execute(string.format("taskset -a -p -c 1 %d > /dev/null 2>&1", pid))
end
pin_daemon(stand_in.pid)
if os.getenv("SUPSTAT_PEER_PID") then pin_daemon(tonumber(os.getenv("SUPSTAT_PEER_PID"))) end

print(string.format("%d runs; per run %d calls (popen: %d); %d-byte reply; medians in microseconds per call",
  RUNS, CALLS, POPEN_CALLS, #reply))
local results = {}
for _, target in ipairs(targets) do
  local samples = {}
  for _, subject in ipairs(subjects) do samples[subject[1]] = {} end
  for _ = 1, RUNS do
    for _, subject in ipairs(subjects) do
      table.insert(samples[subject[1]], subject[2](target[2]))
    end
  end
  local medians = {}
  for _, subject in ipairs(subjects) do medians[subject[1]] = median(samples[subject[1]]) / 1000 end
  results[#results + 1] = {target[1], medians}
end

scene.finish()

for _, result in ipairs(results) do
  local m = result[2]
  print(string.format("against %s:", result[1]))
  for _, subject in ipairs(subjects) do
    local name = subject[1]
    print(string.format("  %-20s %10.1f us   status() / this: %.3f", name, m[name], m["status()"] / m[name]))
  end
end
