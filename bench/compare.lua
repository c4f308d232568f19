-- Times status() side by side with the other ways to the same answer, one
-- caller: query() waited for in a poll; the floor (the module's exchange
-- in C, a program of its own) and the first design as a program
-- (bench/spec_exchange.c);
-- the same in Lua on luaposix; under LuaJIT, a client in LuaJIT's FFI;
-- io.popen of wpa_cli; and, where BENCH_BASELINE_MODULE names another
-- build of the module, that build's status() in the same process.
-- Against the stand-in daemon and, inside the real-peer fixture, the real
-- daemon.
--
-- The subjects take turns round by round, in a new random order each
-- round; a round gives each of them BENCH_CALLS calls (popen:
-- BENCH_POPEN_CALLS). Each subject's figure is its median time per call;
-- its ratio is the median over the rounds of status()'s time in that
-- round over its own, with the quartiles: a slow minute of the machine
-- slows a round's subjects alike and leaves the ratio. Run by bench/run,
-- which sets the scene.
local ptime = require "posix.time"
local ppoll = require "posix.poll"

package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local build_dir, supstat = scene.build_dir, scene.supstat
local luaposix_status = require "luaposix_status"
local popen_status = require "popen_status"

local ROUNDS = tonumber(os.getenv("BENCH_ROUNDS")) or 101
local CALLS = tonumber(os.getenv("BENCH_CALLS")) or 300
local POPEN_CALLS = tonumber(os.getenv("BENCH_POPEN_CALLS")) or 4

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e9 + t.tv_nsec
end

-- The value at share p of `values`, which it leaves as they are.
local function quantile(values, p)
  local sorted = {}
  for i, v in ipairs(values) do sorted[i] = v end
  table.sort(sorted)
  return scene.percentile(sorted, p)
end

-- Nanoseconds per call of f(ifname) over `calls` calls; fails on a miss.
local function per_call(f, calls)
  return function(ifname)
    local start = now()
    for _ = 1, calls do
      if not f(ifname) then error("no reply from " .. ifname) end
    end
    return (now() - start) / calls
  end
end

local function fields_of(f)
  return function(ifname)
    local fields = f(ifname)
    return fields and fields.wpa_state
  end
end

-- A C program's own timing of `calls` exchanges, measured inside it.
local function program(name)
  return function(ifname)
    local run = assert(io.popen(string.format("'%s/%s' %d '%s'", build_dir, name, CALLS, ifname)))
    local ns, missed = run:read("*n", "*n")
    run:close()
    assert(missed == 0, name .. " missed replies from " .. ifname)
    return ns
  end
end

-- query(), waited for as an event loop waits: a poll of its descriptor,
-- then result().
local function query_status(ifname)
  local q = supstat.query(ifname)
  if not q then return nil end
  local fields, closed
  repeat
    ppoll.poll({[q:fd()] = {events = q:events() == "w" and {OUT = true} or {IN = true}}},
      math.ceil(q:timeout() * 1000))
    fields, closed = q:result()
  until fields or closed
  return fields
end

local subjects = {
  {"status()", per_call(fields_of(supstat.status), CALLS)},
  {"query()", per_call(fields_of(query_status), CALLS)},
  {"floor (C program)", program("floor_exchange")},
  {"first design (C program)", program("spec_exchange")},
  {"luaposix", per_call(fields_of(luaposix_status), CALLS)},
}
if jit then
  local ffi_status = require "ffi_status"
  subjects[#subjects + 1] = {"LuaJIT FFI", per_call(fields_of(ffi_status), CALLS)}
end
local baseline_status = scene.baseline_status()
if baseline_status then
  subjects[#subjects + 1] = {"baseline status()", per_call(fields_of(baseline_status), CALLS)}
end
subjects[#subjects + 1] = {"popen wpa_cli", per_call(fields_of(popen_status), POPEN_CALLS)}

local stand_in, targets, reply = scene.start()
-- Callers on the first CPU, daemons on the second: less scheduling noise
-- between the subjects (bench/run pins this process).
local function pin_daemon(pid)
  os.execute(string.format("taskset -a -p -c 1 %d > /dev/null 2>&1", pid))
end
pin_daemon(stand_in.pid)
if os.getenv("SUPSTAT_PEER_PID") then pin_daemon(tonumber(os.getenv("SUPSTAT_PEER_PID"))) end

print(string.format("%d rounds of %d calls per subject (popen: %d), in a new order each round; %d-byte reply",
  ROUNDS, CALLS, POPEN_CALLS, #reply))
math.randomseed(os.time())
local results = {}
for _, target in ipairs(targets) do
  local times, ratios = {}, {}
  for i = 1, #subjects do times[i], ratios[i] = {}, {} end
  local order = {}
  for i = 1, #subjects do order[i] = i end
  for round = 1, ROUNDS do
    for i = #order, 2, -1 do
      local j = math.random(i)
      order[i], order[j] = order[j], order[i]
    end
    local took = {}
    for _, i in ipairs(order) do took[i] = subjects[i][2](target[2]) end
    for i = 1, #subjects do
      times[i][round] = took[i] / 1000
      ratios[i][round] = took[1] / took[i]
    end
  end
  results[#results + 1] = {target[1], times, ratios}
end

scene.finish()

for _, result in ipairs(results) do
  local times, ratios = result[2], result[3]
  print(string.format("against %s:                      us/call   status() / this (quartiles)", result[1]))
  for i, subject in ipairs(subjects) do
    print(string.format("  %-26s %10.1f   %.3f (%.3f to %.3f)", subject[1], quantile(times[i], 0.5),
      quantile(ratios[i], 0.5), quantile(ratios[i], 0.25), quantile(ratios[i], 0.75)))
  end
end
