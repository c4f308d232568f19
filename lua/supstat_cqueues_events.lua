-- next_event(m) for code running in a cqueues controller: the next event
-- of a monitor (supstat.monitor or supstat.ap_monitor), its text and
-- level (nil for the module's own MONITOR-DETACHED and MONITOR-ATTACHED),
-- waiting in the controller, so every other coroutine goes on meanwhile;
-- nil once the monitor is closed, by another coroutine or by a fork. (A
-- function, not an iterator: Lua 5.1 cannot yield inside a for loop's
-- iterator.)
--
--   local next_event = require "supstat_cqueues_events"
--   cq:wrap(function()
--     local m = assert(supstat.monitor("wlan0"))
--     while true do
--       local text, level = next_event(m)
--       if not text then break end
--       ...
--     end
--   end)
--
-- A controller made before fork() must not be used in the child: make a
-- new one there.
local cqueues = require "cqueues"

-- Events given in a row without a wait: after so many the coroutine lets
-- the others run, however fast a daemon sends.
local IN_A_ROW = 64
local given = setmetatable({}, {__mode = "k"})

return function(m)
  while true do
    local text, level = m:read()
    if text then
      given[m] = (given[m] or 0) + 1
      if given[m] >= IN_A_ROW then
        given[m] = 0
        cqueues.sleep(0)
      end
      return text, level
    end
    given[m] = 0
    if level == "closed" then
      return nil
    end
    -- The monitor is a pollable object: its descriptor, "r", and the time
    -- until its own next step (its liveness check).
    cqueues.poll(m)
  end
end
