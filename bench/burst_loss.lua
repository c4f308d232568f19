-- The share of a daemon's events a loaded machine loses, for 1,000
-- monitors of one interface read in one cqueues loop, beside the floor
-- (bench/monitor_floor.c, a bare C epoll loop over 1,000 sockets of its
-- own): the stand-in daemon sends a burst of 20 events every 100 ms to
-- every attached client, without waiting (as the daemons do), for
-- BENCH_LOSS_SECONDS (3); what its sends could not get into the kernel,
-- for want of room in a client's queue, is lost to that client, whatever
-- the reader does. Measured idle and with as many busy loops as there are
-- processors beside it. Prints, for each reader and load: the events
-- sent, the share the kernel refused, and the fewest events one reader
-- read of what was sent it (the module's own losses would show there, and
-- as MONITOR-DETACHED). Run by bench/run through run-isolated.
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local cqueues = require "cqueues"
local supstat = scene.supstat

io.stdout:setvbuf("line")
local SECONDS = tonumber(os.getenv("BENCH_LOSS_SECONDS")) or 3
local MONITORS = 1000
local BURST = 20
local path = scene.DAEMON_DIR .. "/loss0"
local floor = scene.build_dir .. "/monitor_floor"

local function processors()
  local pipe = assert(io.popen("nproc"))
  local n = tonumber(pipe:read("*l"))
  pipe:close()
  return n
end

-- Busy loops of their own, one per processor; returns their stop.
local function busy(n)
  if n == 0 then return function() end end
  local pipe = assert(io.popen(string.format(
    "for i in $(seq %d); do (while :; do :; done) > /dev/null 2>&1 & echo $!; done", n)))
  local pids = {}
  for pid in pipe:lines() do pids[#pids + 1] = pid end
  pipe:close()
  return function() os.execute("kill " .. table.concat(pids, " ") .. " 2> /dev/null") end
end

-- What the daemon sent the clients of ticks 1 .. last - 1 (the last one
-- cut as it stopped), and what it could not.
local function sent_and_refused(daemon, clients, last)
  local sent, refused = 0, 0
  for client = 1, clients do
    local short = daemon.short[client] or {}
    for tick = 1, last - 1 do
      local got = short[tick] or BURST - 1
      sent, refused = sent + got, refused + BURST - 1 - got
    end
  end
  return sent, refused
end

local function module_run()
  local daemon = stand_in.start(path, "--monitor", "--every", "100", "--burst", tostring(BURST))
  local monitors, read, detached, last = {}, {}, 0, 0
  for i = 1, MONITORS do monitors[i] = assert(supstat.monitor("loss0")) end
  local cq = cqueues.new()
  local stopping = false
  for i, m in ipairs(monitors) do
    read[i] = {}
    cq:wrap(function()
      while not stopping do
        local text = m:read()
        if not text then
          cqueues.poll(m, 0.2)
        else
          local tick, client = text:match("^BURST (%d+) %d+ (%d+)")
          if tick then
            tick = tonumber(tick)
            read[i][tick] = (read[i][tick] or 0) + 1
            read[i].client = tonumber(client)
            if tick > last then last = tick end
          elseif text == "MONITOR-DETACHED" then
            detached = detached + 1
          end
        end
      end
    end)
  end
  cq:wrap(function()
    cqueues.sleep(SECONDS)
    stand_in.signal(daemon, "STOP")
    cqueues.sleep(1)
    stand_in.signal(daemon, "CONT")
    stopping = true
  end)
  assert(cq:loop())
  for _, m in ipairs(monitors) do m:close() end
  stand_in.stop(daemon)
  local sent, refused = sent_and_refused(daemon, math.ceil(MONITORS / 100), last)
  -- Each monitor's reading against what was sent its attachment.
  local fewest = 1
  for i = 1, MONITORS do
    local short = read[i].client and daemon.short[read[i].client] or {}
    local want, got = 0, 0
    for tick = 1, last - 1 do
      want = want + (short[tick] or BURST - 1)
      got = got + math.min(read[i][tick] or 0, short[tick] or BURST - 1)
    end
    if want > 0 then fewest = math.min(fewest, got / want) end
  end
  return sent, refused, fewest, detached
end

local function floor_run()
  local daemon = stand_in.start(path, "--monitor", "--every", "100", "--burst", tostring(BURST))
  local pipe = assert(io.popen(string.format("%s %s %.1f %d 2>&1", floor, path, SECONDS, MONITORS)))
  local out = pipe:read("*a")
  pipe:close()
  stand_in.stop(daemon)
  local sent, refused = sent_and_refused(daemon, MONITORS, daemon.ticks)
  return sent, refused, out:match("fewest=(%d+)"), out:gsub("\n", " ")
end

print(string.format("%-10s %-28s %10s %10s  %s", "load", "reader", "sent", "refused", "the worst reader"))
local n = processors()
for _, load in ipairs({{"idle", 0}, {n .. " busy", n}}) do
  local stop = busy(load[2])
  local ok, failure = pcall(function()
    local sent, refused, fewest, detached = module_run()
    print(string.format("%-10s %-28s %10d %9.2f%%  read %.2f%% of what was sent it, %d MONITOR-DETACHED", load[1],
      "1,000 monitors (cqueues)", sent, 100 * refused / math.max(1, sent + refused), 100 * fewest, detached))
    local floor_sent, floor_refused, floor_fewest, floor_out = floor_run()
    print(string.format("%-10s %-28s %10d %9.2f%%  %s", load[1],
      "the floor (1,000 sockets)", floor_sent, 100 * floor_refused / math.max(1, floor_sent + floor_refused),
      floor_fewest and "the worst socket read " .. floor_fewest .. " events"
        or "did not attach every socket: " .. floor_out))
  end)
  stop()
  stand_in.stop_all()
  if not ok then error(failure) end
end
