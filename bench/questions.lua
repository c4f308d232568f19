-- Every question of supstat.questions, one caller, against stand-in
-- daemons that answer alike (the same 19-field reply, at
-- /var/run/wpa_supplicant and /var/run/hostapd): the questions take turns
-- in a new random order each round, each figure the median microseconds
-- per call and each ratio the median of the rounds' ratios of status()'s
-- time over the question's (a list's first answer being no entry, a list
-- question asks once); then the two lists with 1, 10 and 100 entries,
-- microseconds per call. Run by bench/run.
local ptime = require "posix.time"
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local cases = require "cases"
local supstat = scene.supstat

local ROUNDS = tonumber(os.getenv("BENCH_ROUNDS")) or 101
local CALLS = tonumber(os.getenv("BENCH_CALLS")) or 300

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3
end

-- Microseconds per call of f, which must be answered (entries == true:
-- with at least one field or entry).
local function per_call(f, calls, entries)
  local start = now()
  for _ = 1, calls do
    local result, message = f()
    if not result or message or (entries and not next(result)) then error("no answer: " .. tostring(message)) end
  end
  return (now() - start) / calls
end

local _, _, reply = scene.start()
stand_in.start(cases.HOSTAPD_DIR .. "/bench0", "--answer", stand_in.reply_file(reply))
local subjects = {}
for _, name in ipairs(supstat.questions) do
  subjects[#subjects + 1] = {name .. "()", function() return supstat[name]("bench0") end}
end
assert(subjects[1][1] == "status()", "status comes first")
math.randomseed(os.time())
local times, ratios = {}, {}
for i = 1, #subjects do times[i], ratios[i] = {}, {} end
for round = 1, ROUNDS do
  local order = {}
  for i = 1, #subjects do order[i] = i end
  for i = #order, 2, -1 do
    local j = math.random(i)
    order[i], order[j] = order[j], order[i]
  end
  local took = {}
  for _, i in ipairs(order) do took[i] = per_call(subjects[i][2], CALLS) end
  for i = 1, #subjects do
    times[i][round] = took[i]
    ratios[i][round] = took[1] / took[i]
  end
end
local function median(values)
  local sorted = {}
  for i, v in ipairs(values) do sorted[i] = v end
  table.sort(sorted)
  return scene.percentile(sorted, 0.5)
end
print(string.format("%d rounds of %d calls, %d-byte reply; us/call, status() / this", ROUNDS, CALLS, #reply))
for i, subject in ipairs(subjects) do
  print(string.format("  %-14s %8.1f   %.3f", subject[1], median(times[i]), median(ratios[i])))
end

local lists = {
  {"ap_stations", cases.HOSTAPD_DIR, "--stations", "stations"},
  {"scan_results", cases.DAEMON_DIR, "--bss", "networks in range"},
}
for _, list in ipairs(lists) do
  local name, dir, option, entries = list[1], list[2], list[3], list[4]
  for _, count in ipairs({1, 10, 100}) do
    local ifname = "list" .. count
    local daemon = stand_in.start(dir .. "/" .. ifname, option, tostring(count))
    local samples = {}
    for round = 1, 21 do
      samples[round] = per_call(function() return supstat[name](ifname) end,
        math.max(10, math.floor(CALLS / count)), true)
    end
    stand_in.stop(daemon)
    print(string.format("  %s() with %3d %s: %9.1f us per call", name, count, entries, median(samples)))
  end
end
scene.finish()
