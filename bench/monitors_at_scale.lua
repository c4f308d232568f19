-- Monitors at scale, against the real wpa_supplicant and hostapd of the
-- real-peer fixture, side by side with the floor (bench/monitor_floor.c, a
-- bare C epoll loop over sockets of its own):
--   * events read by 1, 100 and 1,000 monitors of wpa_supplicant made in a
--     loop and then read in one cqueues loop, in one luv loop, and by the
--     floor with as many sockets, while networks are added and removed
--     every 100 ms and a reauthentication (EAP-TLS) runs every second: the
--     events of a reference reader (the floor with one socket, in a process
--     of its own), the fewest and most one monitor read, MONITOR-DETACHED,
--     the delay of the last reader (from the first monitor's reading an
--     event to the last one's, over the networks' CTRL-EVENT-NETWORK-ADDED
--     and -REMOVED: reads of one text within 80 ms of its first are one
--     event, the rounds being 100 ms apart), and
--     status() calls of another process left
--     unanswered meanwhile;
--   * idle: the requests a minute the stand-in daemon gets and the
--     process's wake-ups a minute (voluntary context switches), for 1 and
--     1,000 idle monitors in cqueues and for wpa_cli -a; and the CPU time a
--     minute of wpa_supplicant and hostapd with 1,000 idle monitors of each
--     against none (schedstat's nanoseconds).
-- A module that cannot make them all says how many it made.
-- BENCH_MODULE names the supstat.so to measure (bench/run passes the
-- baseline's there too); BENCH_SCALE_SECONDS (5) and BENCH_IDLE_SECONDS
-- (60) the lengths. Run by bench/run inside the real-peer fixture.
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" ..
  os.getenv("SUPSTAT_SOURCE_DIR") .. "/lua/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local module_path = os.getenv("BENCH_MODULE")
local supstat = module_path and module_path ~= "" and assert(package.loadlib(module_path, "luaopen_supstat"))()
  or scene.supstat
package.loaded.supstat = supstat
local cqueues = require "cqueues"
local uv = require "luv"
local next_event = require "supstat_cqueues_events"
local watch = require "supstat_luv_events"

local peer, ap = assert(os.getenv("SUPSTAT_PEER_IFNAME")), assert(os.getenv("SUPSTAT_AP_IFNAME"))
local SECONDS = tonumber(os.getenv("BENCH_SCALE_SECONDS")) or 5
local IDLE = tonumber(os.getenv("BENCH_IDLE_SECONDS")) or 60
-- (BENCH_IDLE_SECONDS=0: the events only.)
local floor = scene.build_dir .. "/monitor_floor"
local lua = arg[-1]
local peer_socket = "/var/run/wpa_supplicant/" .. peer

local function background(command)
  local pipe = assert(io.popen(command))
  return function()
    local output = pipe:read("*a")
    pipe:close()
    return output
  end
end

-- The events: networks added and removed every 100 ms, a reauthentication
-- every second, for `seconds`.
local function start_events(seconds)
  local cli = "wpa_cli -i " .. peer
  os.execute(string.format("(i=0; while [ $i -lt %d ]; do id=$(%s add_network); %s remove_network $id; " ..
    "i=$((i+1)); [ $((i %% 10)) -eq 0 ] && %s reauthenticate; sleep 0.1; done) > /dev/null 2>&1 &",
    math.floor(seconds * 10), cli, cli, cli))
end

-- Another process asking status() every 50 ms for `seconds`: how many
-- found no daemon or no answer.
local function start_asking(seconds)
  return background(string.format("%s -e \"package.cpath = '%s/?.so;' .. package.cpath " ..
    "local s = require 'supstat' local t = require 'posix.time' local failed, n = 0, 0 " ..
    "for _ = 1, %d do n = n + 1 local f = s.status('%s') if not f or not f.wpa_state then failed = failed + 1 end " ..
    "t.nanosleep({tv_sec = 0, tv_nsec = 50000000}) end print(failed .. ' of ' .. n)\"",
    lua, scene.build_dir, math.floor(seconds * 20), peer))
end

local readers = {}

function readers.cqueues(monitors, seconds, on_event)
  local cq = cqueues.new()
  for i, m in ipairs(monitors) do
    cq:wrap(function()
      while true do
        local text = next_event(m)
        if not text then return end
        on_event(i, text, cqueues.monotime())
      end
    end)
  end
  cq:wrap(function()
    cqueues.sleep(seconds)
    for _, m in ipairs(monitors) do m:close() end
  end)
  assert(cq:loop())
end

function readers.luv(monitors, seconds, on_event)
  local stops = {}
  for i, m in ipairs(monitors) do
    stops[i] = watch(m, function(text) on_event(i, text, uv.hrtime() / 1e9) end)
  end
  local timer = uv.new_timer()
  timer:start(seconds * 1000, 0, function()
    timer:close()
    for _, stop in ipairs(stops) do stop() end
  end)
  uv.run()
end

-- Up to n monitors of `ifname` made by `make`, and how many it made.
local function make_monitors(make, ifname, n)
  local monitors = {}
  for _ = 1, n do
    local m = make(ifname)
    if not m then break end
    monitors[#monitors + 1] = m
  end
  return monitors, #monitors == n and "" or string.format(" (%d made)", #monitors)
end

-- The events, by text and round: when the first and the last reader
-- read each (seconds); and the spreads, sorted (ms).
local function note_read(events, text, at)
  local current = events[text]
  if current and at - current.first < 0.08 then
    current.last = at
    return
  end
  current = {first = at, last = at}
  events[text] = current
  events[#events + 1] = current
end

local function sorted_spread(events)
  local spread = {}
  for i, event in ipairs(events) do spread[i] = (event.last - event.first) * 1e3 end
  table.sort(spread)
  return spread
end

print(string.format("== %s: %s", module_path or "this tree", "events read, " .. SECONDS ..
  " s of networks added and removed every 100 ms and a reauthentication every second"))
print(string.format("%-8s %6s %9s %8s %8s %9s %14s %12s %10s", "reader", "count", "reference", "fewest", "most",
  "detached", "last, median ms", "last, max ms", "status() failed"))
-- The floor last: its thousand sockets fill the daemon's send buffer, and
-- the daemon takes a while to be itself again.
for _, name in ipairs({"cqueues", "luv", "floor"}) do
  for _, n in ipairs({1, 100, 1000}) do
    -- Each row from an authenticated supplicant.
    for _ = 1, 50 do
      local fields = supstat.status(peer)
      if fields.wpa_state == "COMPLETED" and fields.suppPortStatus == "Authorized" then break end
      os.execute("sleep 0.1")
    end
    local reference = background(string.format("%s %s %.1f 1", floor, peer_socket, SECONDS + 1.5))
    local asking = start_asking(SECONDS + 1)
    os.execute("sleep 0.2")
    local row
    if name == "floor" then
      local floor_run = background(string.format("%s %s %.1f %d", floor, peer_socket, SECONDS + 0.5, n))
      start_events(SECONDS)
      local out = floor_run()
      row = {fewest = tonumber(out:match("fewest=(%d+)")) or 0, most = tonumber(out:match("most=(%d+)")) or 0,
             detached = out:match("fewest") and "-" or "failed",
             median = tonumber(out:match("spread_median_ms=([%d.]+)")) or 0,
             max = tonumber(out:match("spread_max_ms=([%d.]+)")) or 0}
    else
      local monitors, made = make_monitors(supstat.monitor, peer, n)
      local counts, events, detached = {}, {}, 0
      for i = 1, #monitors do counts[i] = 0 end
      start_events(SECONDS)
      readers[name](monitors, SECONDS + 0.5, function(i, text, at)
        if text == "MONITOR-DETACHED" then detached = detached + 1 end
        if text:sub(1, 8) == "MONITOR-" then return end
        counts[i] = counts[i] + 1
        if text:find("CTRL-EVENT-NETWORK-", 1, true) then note_read(events, text, at) end
      end)
      local fewest, most = math.huge, 0
      for i = 1, #monitors do fewest, most = math.min(fewest, counts[i]), math.max(most, counts[i]) end
      local spread = sorted_spread(events)
      row = {fewest = fewest, most = most, detached = detached .. made,
             median = scene.percentile(spread, 0.5) or 0, max = spread[#spread] or 0}
    end
    local ref = tonumber(reference():match("events=(%d+)")) or 0
    print(string.format("%-8s %6d %9d %8d %8d %9s %14.3f %12.3f %10s", name, n, ref, row.fewest, row.most,
      tostring(row.detached), row.median, row.max, (asking():gsub("\n", ""))))
  end
end

-- Voluntary context switches of process `pid` ("self" for this one).
local function switches(pid)
  for line in io.lines("/proc/" .. pid .. "/status") do
    local n = line:match("^voluntary_ctxt_switches:%s+(%d+)")
    if n then return tonumber(n) end
  end
end

-- The CPU time `pid` has had, in ms (schedstat's nanoseconds).
local function cpu_ms(pid)
  local file = assert(io.open("/proc/" .. pid .. "/schedstat"))
  local ns = tonumber(file:read("*a"):match("^(%d+)"))
  file:close()
  return ns / 1e6
end

if IDLE == 0 then
  scene.finish()
  return
end
print(string.format("== %s: idle, over %d s", module_path or "this tree", IDLE))
print(string.format("%-28s %18s %24s", "who", "wake-ups a minute", "daemon requests a minute"))
local PATH = scene.DAEMON_DIR .. "/bench0"
for _, n in ipairs({1, 1000}) do
  local daemon = stand_in.start(PATH, "--monitor")
  local monitors, made = make_monitors(supstat.monitor, "bench0", n)
  local before = switches("self")
  readers.cqueues(monitors, IDLE, function() end)
  local woke = switches("self") - before
  local requests = stand_in.stop(daemon)
  print(string.format("%-28s %18.1f %24.1f", n .. " monitor" .. (n > 1 and "s" or "") .. ", cqueues" .. made,
    woke * 60 / IDLE, requests * 60 / IDLE))
end
do
  local daemon = stand_in.start(PATH, "--monitor")
  local pid = tonumber(background("wpa_cli -p " .. scene.DAEMON_DIR
    .. " -i bench0 -a /bin/true > /dev/null 2>&1 & echo $!")())
  os.execute("sleep 0.5")
  local before = switches(pid)
  os.execute("sleep " .. IDLE)
  local woke = switches(pid) - before
  os.execute("kill " .. pid)
  local requests = stand_in.stop(daemon)
  print(string.format("%-28s %18.1f %24.1f", "wpa_cli -a", woke * 60 / IDLE, requests * 60 / IDLE))
end

print(string.format("%-28s %14s %14s", "CPU ms a minute", "wpa_supplicant", "hostapd"))
local peer_pid, ap_pid = assert(os.getenv("SUPSTAT_PEER_PID")), assert(os.getenv("SUPSTAT_AP_PID"))
for _, n in ipairs({0, 1000}) do
  local monitors, made = make_monitors(supstat.monitor, peer, n)
  local ap_monitors, ap_made = make_monitors(supstat.ap_monitor, ap, n)
  for _, m in ipairs(ap_monitors) do monitors[#monitors + 1] = m end
  local peer_before, ap_before = cpu_ms(peer_pid), cpu_ms(ap_pid)
  readers.cqueues(monitors, IDLE, function() end)
  print(string.format("%-28s %14.1f %14.1f", n .. " idle monitors of each" .. made .. ap_made,
    (cpu_ms(peer_pid) - peer_before) * 60 / IDLE,
    (cpu_ms(ap_pid) - ap_before) * 60 / IDLE))
end
scene.finish()
