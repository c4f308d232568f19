-- status(ifname, callback [, what]) for a libuv loop (luv): asks the
-- daemon and calls callback(fields) or callback(nil, message) with the
-- same results as supstat.status() (or the function `what` names: any of
-- supstat.questions), without ever blocking the loop.
-- Given a query
-- instead of a name, it waits for that query; one given up meanwhile (made
-- before a fork, or closed elsewhere: close a query only once its poll has
-- stopped, as here, or libuv watches a closed descriptor until the second
-- is up) gives callback(nil, "closed").
--
--   local status = require "supstat_luv"
--   status("wlan0", function(fields, message) ... end)
--   uv.run()
local uv = require "luv"
local supstat = require "supstat"

return function(ifname_or_query, callback, what)
  local q = ifname_or_query
  if type(q) ~= "userdata" then
    local message
    q, message = supstat.query(ifname_or_query, what)
    if not q then
      return callback(nil, message)
    end
  else
    -- A query made elsewhere may be over already.
    local fields, message = q:result()
    if fields or message then
      return callback(fields, message)
    end
  end
  local poll = uv.new_poll(q:fd())
  local timer = uv.new_timer()
  local events = q:events()
  local wait, look
  local function finish(fields, message)
    poll:close()
    timer:close()
    return callback(fields, message)
  end
  local function check()
    -- Stopped before result() may close the descriptor: libuv must not
    -- watch a closed number, which the next query may reuse.
    poll:stop()
    timer:stop()
    local fields, message = q:result()
    if fields or message then return finish(fields, message) end
    wait()
  end
  -- The timer: result() is due (the second's end, or a look at the
  -- daemon's socket). The poll goes on as it is while the query waits for
  -- the same; where result() ends it, the poll stops before anything can
  -- take the descriptor's number again.
  function look()
    local fields, message = q:result()
    if fields or message then
      poll:stop()
      return finish(fields, message)
    end
    if q:events() ~= events then
      poll:stop()
      return wait()
    end
    uv.update_time()
    timer:start(math.ceil(q:timeout() * 1000), 0, look)
  end
  -- A new query's reply takes a while: wait before the first look.
  function wait()
    events = q:events()
    poll:start(events, check)
    -- libuv's timers count from the loop's cached time.
    uv.update_time()
    timer:start(math.ceil(q:timeout() * 1000), 0, look)
  end
  wait()
end
