-- watch(m, callback) for a libuv loop (luv): calls callback(text, level)
-- for each event of a monitor (supstat.monitor or supstat.ap_monitor) as
-- it comes, level nil for the module's own MONITOR-DETACHED and
-- MONITOR-ATTACHED, without ever blocking the loop. Returns stop(), which
-- stops watching and closes the monitor; call it rather than m:close(),
-- since libuv must stop watching a descriptor before it is closed.
--
--   local watch = require "supstat_luv_events"
--   local stop = watch(assert(supstat.monitor("wlan0")), function(text, level) ... end)
--   uv.run()
--
-- SIGINT (Ctrl-C) and SIGTERM (a service manager's stop) stop every watch,
-- closing its monitor: a loop that has nothing else to do then ends,
-- uv.run() returns and the script ends in order, leaving no client file
-- behind (an interrupt that the interpreter itself took would end the
-- process from inside a callback, closing nothing). A program with more
-- in its loop stops that on the same signals with handles of its own.
local uv = require "luv"

-- The watches going on, and the loop's signal handles while there are any.
local watches, signals = {}, nil

local function on_signal()
  for stop in pairs(watches) do stop() end
end

return function(m, callback)
  -- The monitor keeps one descriptor for its whole life: registered once.
  local poll = uv.new_poll(m:fd())
  local timer = uv.new_timer()
  local stopped = false
  local function stop()
    if stopped then
      return
    end
    stopped = true
    watches[stop] = nil
    if next(watches) == nil and signals then
      for _, handle in ipairs(signals) do handle:close() end
      signals = nil
    end
    poll:stop()
    poll:close()
    timer:stop()
    timer:close()
    m:close()
  end
  watches[stop] = true
  if not signals then
    signals = {}
    for _, name in ipairs({"sigint", "sigterm"}) do
      local handle = uv.new_signal()
      handle:start(name, on_signal)
      signals[#signals + 1] = handle
    end
  end
  -- At most this many events a look: then the loop runs its other work
  -- before the next, however fast a daemon sends.
  local PER_LOOK = 64
  local function look()
    for _ = 1, PER_LOOK do
      if stopped then break end
      local text, level = m:read()
      if not text then
        if level == "closed" then
          return stop()
        end
        break
      end
      callback(text, level)
    end
    if not stopped then
      -- What it waits for (m:events(): "r"), and its own next step (its
      -- attachment's liveness check), even without an event; libuv's
      -- timers count from the loop's cached time.
      poll:start(m:events(), look)
      uv.update_time()
      timer:start(math.ceil(m:timeout() * 1000), 0, look)
    end
  end
  look()
  return stop
end
