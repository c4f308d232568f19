-- Monitors, against the stand-in daemon sending an event every 20 ms to
-- each attached monitor: the time from the daemon's sending to read()
-- giving the event (the event's text holds its CLOCK_MONOTONIC sending
-- time), with 1 and 100 monitors in one cqueues controller and in one luv
-- loop, through the examples' helpers; the wake-ups and the daemon's
-- requests per minute of one idle monitor in each loop (its liveness
-- checks), measured over BENCH_IDLE_SECONDS (30); and the memory one
-- monitor takes: the Lua heap's growth per monitor and the kernel's slab
-- objects' growth per monitor (socket, file, inode), over 1,000 monitors;
-- and how long monitor() and close() hold their caller. Run by bench/run.
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" ..
  os.getenv("SUPSTAT_SOURCE_DIR") .. "/lua/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local supstat = scene.supstat
local cqueues = require "cqueues"
local uv = require "luv"
local next_event = require "supstat_cqueues_events"
local watch = require "supstat_luv_events"

local PATH = scene.DAEMON_DIR .. "/bench0"
local SECONDS = 4
local IDLE_SECONDS = tonumber(os.getenv("BENCH_IDLE_SECONDS")) or 30

-- Runs n monitors in `loop` for `seconds`, calling on_event(text, level, now).
local loops = {
  cqueues = {
    now = cqueues.monotime,
    run = function(monitors, seconds, on_event)
      local cq = cqueues.new()
      for _, m in ipairs(monitors) do
        cq:wrap(function()
          while true do
            local text, level = next_event(m)
            if not text then return end
            on_event(text, level, cqueues.monotime())
          end
        end)
      end
      cq:wrap(function()
        cqueues.sleep(seconds)
        for _, m in ipairs(monitors) do m:close() end
      end)
      assert(cq:loop())
    end,
  },
  luv = {
    now = function() return uv.hrtime() / 1e9 end,
    run = function(monitors, seconds, on_event)
      local stops = {}
      for i, m in ipairs(monitors) do
        stops[i] = watch(m, function(text, level) on_event(text, level, uv.hrtime() / 1e9) end)
      end
      local timer = uv.new_timer()
      timer:start(seconds * 1000, 0, function()
        timer:close()
        for _, stop in ipairs(stops) do stop() end
      end)
      uv.run()
    end,
  },
}

local function monitors(n)
  local list = {}
  for i = 1, n do list[i] = assert(supstat.monitor("bench0")) end
  return list
end

local function percentile(sorted, p)
  return sorted[math.max(1, math.ceil(#sorted * p))]
end

print("event to read(), an event each 20 ms to each monitor, for " .. SECONDS .. " s")
print(string.format("%-8s %9s %8s %10s %10s %10s", "loop", "monitors", "events", "median ms", "p99 ms", "max ms"))
for _, name in ipairs({"cqueues", "luv"}) do
  local loop = loops[name]
  for _, n in ipairs({1, 100}) do
    local daemon = stand_in.start(PATH, "--monitor", "--every", "20")
    local late = {}
    loop.run(monitors(n), SECONDS, function(text, _, now)
      local sent = tonumber(text:match("^TICK (%d+)$"))
      if sent then late[#late + 1] = (now - sent / 1e9) * 1e3 end
    end)
    stand_in.stop(daemon)
    table.sort(late)
    print(string.format("%-8s %9d %8d %10.3f %10.3f %10.3f", name, n, #late, percentile(late, 0.5),
      percentile(late, 0.99), late[#late]))
  end
end

print("one idle monitor, over " .. IDLE_SECONDS .. " s")
print(string.format("%-8s %18s %22s", "loop", "wake-ups a minute", "daemon requests a minute"))
for _, name in ipairs({"cqueues", "luv"}) do
  local daemon = stand_in.start(PATH, "--monitor")
  local methods = debug.getregistry()["supstat.monitor"].__index
  local read, reads = methods.read, 0
  methods.read = function(...) reads = reads + 1 return read(...) end
  loops[name].run(monitors(1), IDLE_SECONDS, function() end)
  methods.read = read
  local requests = stand_in.stop(daemon)
  print(string.format("%-8s %18.1f %22.1f", name, reads * 60 / IDLE_SECONDS, requests * 60 / IDLE_SECONDS))
end

-- The bytes of every object in use in the kernel's slab caches.
local function slab_bytes()
  local total = 0
  for line in io.lines("/proc/slabinfo") do
    local active, size = line:match("^%S+%s+(%d+)%s+%d+%s+(%d+)")
    if active then total = total + tonumber(active) * tonumber(size) end
  end
  return total
end
local COUNT = 1000
local daemon = stand_in.start(PATH, "--monitor")
collectgarbage()
collectgarbage()
local heap, slab = collectgarbage("count"), slab_bytes()
local held = monitors(COUNT)
collectgarbage()
local heap_each = (collectgarbage("count") - heap) * 1024 / COUNT
local slab_each = (slab_bytes() - slab) / COUNT
for _, m in ipairs(held) do m:close() end
stand_in.stop(daemon)
print(string.format("memory per monitor, over %d: Lua heap %.0f bytes, kernel objects about %.0f bytes", COUNT,
  heap_each, slab_each))

-- What making and closing a monitor holds its caller, one at a time (each
-- the only monitor of its attachment, attached before it is closed).
local ROUNDS = 200
daemon = stand_in.start(PATH, "--monitor")
local made, closed = {}, {}
for i = 1, ROUNDS do
  local start = cqueues.monotime()
  local m = assert(supstat.monitor("bench0"))
  made[i] = (cqueues.monotime() - start) * 1e3
  -- Until its OK is taken: the check is then 6 s away.
  repeat m:wait(0.01) until m:timeout() > 1
  start = cqueues.monotime()
  m:close()
  closed[i] = (cqueues.monotime() - start) * 1e3
end
stand_in.stop(daemon)
table.sort(made)
table.sort(closed)
print(string.format("%-10s %10s %10s %10s %10s", "call", "median ms", "p90 ms", "p99 ms", "max ms"))
for _, row in ipairs({{"monitor()", made}, {"close()", closed}}) do
  local times = row[2]
  print(string.format("%-10s %10.3f %10.3f %10.3f %10.3f", row[1], percentile(times, 0.5), percentile(times, 0.9),
    percentile(times, 0.99), times[#times]))
end
