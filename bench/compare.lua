-- Times status() side by side with (a) the floor, the same exchange in C
-- and nothing else, (b) the same in Lua on luaposix and (c) io.popen of
-- wpa_cli, against the stand-in daemon and, inside the real-peer fixture,
-- against the real daemon. Prints per-call medians over repeated runs and
-- the ratios. Run by bench/run, which sets the scene.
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

local function floor_per_call(ifname, calls)
  local run = assert(io.popen(string.format("'%s/floor_exchange' %d '%s'", build_dir, calls, ifname)))
  local ns, missed = run:read("*n", "*n")
  run:close()
  assert(missed == 0, "the floor missed replies from " .. ifname)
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
  {"floor (C)", function(ifname) return floor_per_call(ifname, CALLS) end},
  {"luaposix", function(ifname) return per_call(luaposix_status, ifname, CALLS) end},
  {"popen wpa_cli", function(ifname) return per_call(popen_status, ifname, POPEN_CALLS) end},
}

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

local header = string.format("%-16s %10s %10s %10s %10s %14s   %-12s %-14s %-16s %-14s",
  "against", "status()", "query()", "floor (C)", "luaposix", "popen wpa_cli",
  "vs floor", "query/status", "vs luaposix", "popen / status()")
print(header)
for _, result in ipairs(results) do
  local m = result[2]
  local module, query, floor, luaposix, popen =
    m["status()"], m["query()"], m["floor (C)"], m["luaposix"], m["popen wpa_cli"]
  print(string.format("%-16s %10.1f %10.1f %10.1f %10.1f %14.1f   %-12s %-14s %-16s %-14s",
    result[1], module, query, floor, luaposix, popen,
    string.format("%.3fx", module / floor),
    string.format("%.3fx", query / module),
    string.format("%.0f%% faster", (1 - module / luaposix) * 100),
    string.format("%.0fx", popen / module)))
end
