-- The HTTP answer for the status of one interface, shared by the nginx
-- examples: response(ifname) returns the status code and the body (a
-- table, for cjson.encode).
--
--   200  the daemon's fields
--   400  {"error": "invalid interface name"}   no, or no possible, name
--   503  {"error": "connect wpa_supplicant fail"}   no daemon to be reached
--   504  {"error": "no answer within one second"}   the daemon is silent
--
-- The daemon is asked with a query, and the request waits for it in
-- ngx.sleep: the worker serves every other request meanwhile. Usable
-- wherever ngx.sleep is (content, access and rewrite handlers, timers).
local supstat = require "supstat"

local M = {}

-- Waits for the query's result, looking after 1 ms, then 2, 4 ... up to
-- 50 ms, never past its second (ngx.sleep counts whole milliseconds, and
-- warns of 0).
function M.wait(q)
  local step = 0.001
  local fields
  repeat
    ngx.sleep(math.max(0.001, math.min(step, q:timeout())))
    step = math.min(step * 2, 0.05)
    fields = q:result()
  until fields
  return fields
end

-- The code and body for what status() or a query's result gave.
function M.answer(fields, message)
  if not fields then
    return 503, {error = message}
  end
  if next(fields) == nil then
    return 504, {error = "no answer within one second"}
  end
  return 200, fields
end

-- Starts a query; a name no interface can have is an argument error.
function M.query(ifname)
  if type(ifname) ~= "string" then
    return nil, 400
  end
  local ok, q, message = pcall(supstat.query, ifname)
  if not ok then
    return nil, 400
  end
  return q, message
end

function M.response(ifname)
  local q, message = M.query(ifname)
  if message == 400 then
    return 400, {error = "invalid interface name"}
  end
  if not q then
    return M.answer(nil, message)
  end
  return M.answer(M.wait(q))
end

return M
