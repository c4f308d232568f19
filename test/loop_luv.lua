-- The libuv loop for test/event_loops.lua, through the module's luv
-- helpers: the calls test/loop_cqueues.lua describes. A query closed
-- elsewhere is seen when the helper looks at it again, at the query's
-- timeout: libuv hears nothing of a descriptor that is closed.
local uv = require "luv"
local status = require "supstat_luv"
local events = require "supstat_luv_events"

local cases = require "cases"

-- At the high end of the window of the query's second.
local loop = {CLOSE_SEEN_WITHIN = select(2, cases.window(cases.LIMIT))}

function loop.now()
  return uv.hrtime() / 1e9
end

function loop.ask(target, callback, what)
  status(target, callback, what)
end

function loop.ask_timed(target, callback, what)
  local own = cases.own_clock(loop.now)
  local start, wall = own(), loop.now()
  status(target, function(...) callback(own() - start, loop.now() - wall, ...) end, what)
end

function loop.after(seconds, f)
  local timer = uv.new_timer()
  timer:start(math.floor(seconds * 1000 + 0.5), 0, function()
    timer:close()
    f()
  end)
end

function loop.every(seconds, f)
  local timer = uv.new_timer()
  local ms = math.floor(seconds * 1000 + 0.5)
  timer:start(ms, ms, function()
    if f() then timer:close() end
  end)
end

function loop.watch(m, f)
  return events(m, f)
end

function loop.run()
  uv.run()
end

return loop
