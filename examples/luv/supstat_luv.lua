-- status(ifname, callback) for a libuv loop (luv): asks the daemon and
-- calls callback(fields) or callback(nil, message) with the same results
-- as supstat.status(), without ever blocking the loop.
--
--   local status = require "supstat_luv"
--   status("wlan0", function(fields, message) ... end)
--   uv.run()
local uv = require "luv"
local supstat = require "supstat"

return function(ifname, callback)
  local q, message = supstat.query(ifname)
  if not q then
    return callback(nil, message)
  end
  local poll = uv.new_poll(q:fd())
  local timer = uv.new_timer()
  local wait
  local function check()
    -- Stopped before result() may close the descriptor: libuv must not
    -- watch a closed number, which the next query may reuse.
    poll:stop()
    timer:stop()
    local fields = q:result()
    if fields then
      poll:close()
      timer:close()
      return callback(fields)
    end
    wait()
  end
  -- The reply takes a while: wait before the first look.
  function wait()
    poll:start(q:events(), check)
    -- libuv's timers count from the loop's cached time.
    uv.update_time()
    timer:start(math.ceil(q:timeout() * 1000), 0, check)
  end
  wait()
end
