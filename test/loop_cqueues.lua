-- The cqueues loop for test/event_loops.lua, through the module's cqueues
-- helpers. Every event loop there gives the same calls (test/loop_luv.lua):
--   now()                      the loop's monotonic clock, in seconds
--   ask(target, callback [, what])
--                              asks through the helper (target an interface
--                              name or a query); callback(...) gets its results
--   ask_timed(target, callback [, what])
--                              the same, callback(own, wall, ...) also getting
--                              the seconds from the helper's call to them, of
--                              the process's own time (cases.own_clock) and
--                              of the wall clock
--   after(seconds, f)          f() once, `seconds` from now
--   every(seconds, f)          f() every `seconds` until it returns true
--   watch(m, f)                f(text, level) for each event of monitor m;
--                              returns stop(), which ends the watch and closes m
--   run()                      runs the loop until nothing is left in it; the
--                              next call begins a new loop (a forked child's own)
--   CLOSE_SEEN_WITHIN          how soon a query closed elsewhere ends the
--                              helper's wait: cqueues is told by close() itself
local cqueues = require "cqueues"
local status = require "supstat_cqueues"
local next_event = require "supstat_cqueues_events"
local cases = require "cases"

local loop = {now = cqueues.monotime, CLOSE_SEEN_WITHIN = 0.2}
local cq

local function wrap(f)
  cq = cq or cqueues.new()
  cq:wrap(f)
end

function loop.ask(target, callback, what)
  wrap(function() callback(status(target, what)) end)
end

function loop.ask_timed(target, callback, what)
  wrap(function()
    local own = cases.own_clock(cqueues.monotime)
    local start, wall = own(), cqueues.monotime()
    local function done(...) callback(own() - start, cqueues.monotime() - wall, ...) end
    done(status(target, what))
  end)
end

function loop.after(seconds, f)
  wrap(function() cqueues.sleep(seconds) f() end)
end

function loop.every(seconds, f)
  wrap(function() repeat cqueues.sleep(seconds) until f() end)
end

function loop.watch(m, f)
  wrap(function()
    while true do
      local text, level = next_event(m)
      if not text then break end
      f(text, level)
    end
  end)
  return function() m:close() end
end

function loop.run()
  if not cq then return end
  local ok, message = cq:loop()
  cq = nil
  assert(ok, message)
end

return loop
