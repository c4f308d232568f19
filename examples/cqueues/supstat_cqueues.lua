-- status(ifname) for code running in a cqueues controller: the same
-- results as supstat.status(), but the coroutine that asks waits in the
-- controller, so every other coroutine goes on meanwhile.
--
--   local status = require "supstat_cqueues"
--   cq:wrap(function() local fields, message = status("wlan0") ... end)
local cqueues = require "cqueues"
local supstat = require "supstat"

return function(ifname)
  local q, message = supstat.query(ifname)
  if not q then
    return nil, message
  end
  -- The query is a pollable object: its descriptor, what it waits for
  -- ("r" or "w") and the time left.
  local fields
  repeat
    cqueues.poll(q)
    fields = q:result()
  until fields
  return fields
end
