-- status(ifname [, what]) for code running in a cqueues controller: the
-- same results as supstat.status() (or the function `what` names: any of
-- supstat.questions), but the coroutine that asks waits
-- in the controller, so every other coroutine goes on meanwhile. Given a
-- query instead of a name, it waits for that query; one given up
-- meanwhile (closed by another coroutine, or made before a fork) gives nil
-- and "closed".
--
--   local status = require "supstat_cqueues"
--   cq:wrap(function() local fields, message = status("wlan0") ... end)
--   cq:wrap(function() local stations = status("wlan1", "ap_stations") ... end)
--
-- A controller made before fork() must not be used in the child: its
-- descriptors are shared with the parent's. Make a new one there.
local cqueues = require "cqueues"
local supstat = require "supstat"

return function(ifname_or_query, what)
  local q = ifname_or_query
  if type(q) ~= "userdata" then
    local message
    q, message = supstat.query(ifname_or_query, what)
    if not q then
      return nil, message
    end
  end
  -- The query is a pollable object: its descriptor, what it waits for
  -- ("r" or "w") and the time left.
  while true do
    local fields, message = q:result()
    if fields or message then
      return fields, message
    end
    cqueues.poll(q)
  end
end
