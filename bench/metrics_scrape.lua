-- The time of one /metrics scrape (lua/supstat_metrics.lua, waiting in
-- supstat.wait) for an access point with 1, 16 and 100 stations (each
-- with hostapd's counters) beside a client link, against stand-in
-- daemons, beside status() of the client link: the median and the 99th
-- percentile of ROUNDS scrapes each, in milliseconds, and the series a
-- scrape gives. Run by bench/run.
local ptime = require "posix.time"
local source_dir = assert(os.getenv("SUPSTAT_SOURCE_DIR"))
package.path = source_dir .. "/bench/?.lua;" .. source_dir .. "/lua/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local cases = require "cases"
local supstat = scene.supstat
local metrics = require "supstat_metrics"

local ROUNDS = tonumber(os.getenv("BENCH_SCRAPES")) or 201

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6
end

local function timed(f)
  local times = {}
  local result
  for i = 1, ROUNDS do
    local start = now()
    result = f()
    times[i] = now() - start
  end
  table.sort(times)
  return scene.percentile(times, 0.5), scene.percentile(times, 0.99), result
end

scene.start()
local client = "wpa_state=COMPLETED\nbssid=02:00:00:00:01:00\nssid=home\nfreq=2437\n"
stand_in.start(cases.DAEMON_DIR .. "/bench1", "--answer-to", stand_in.hex("STATUS") .. "=" .. stand_in.hex(client),
  "--answer-to", stand_in.hex("SIGNAL_POLL") .. "=" .. stand_in.hex(cases.signal_reply), "--bss", "16")
local median, p99 = timed(function() return assert(supstat.status("bench1")) end)
print(string.format("%-44s %9s %9s %8s", "", "median ms", "p99 ms", "series"))
print(string.format("%-44s %9.3f %9.3f %8s", "status() of the client link", median, p99, "-"))
for _, stations in ipairs({1, 16, 100}) do
  local daemon = stand_in.start(cases.HOSTAPD_DIR .. "/bench0", "--stations", tostring(stations),
    "--station-counters", "--answer-to", stand_in.hex("STATUS") .. "=" .. stand_in.hex("state=ENABLED\nchannel=6\n"))
  local found = {wpa_supplicant = {"bench1"}, hostapd = {"bench0"}}
  local text
  median, p99, text = timed(function() return metrics.scrape({interfaces = found}) end)
  local series = 0
  for line in text:gmatch("[^\n]+") do
    if not line:find("^#") then series = series + 1 end
  end
  print(string.format("%-44s %9.3f %9.3f %8d", "a scrape, the client and " .. stations .. " stations", median, p99,
    series))
  stand_in.stop(daemon)
end
scene.finish()
