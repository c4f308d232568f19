-- The HTTP answer for the status of one interface, shared by the nginx
-- examples: response(ifname) returns the status code and the body (a
-- table, for cjson.encode).
--
--   200  the daemon's fields
--   400  {"error": "invalid interface name"}   no, or no possible, name
--   503  {"error": "connect wpa_supplicant fail"}   no daemon to be reached
--   504  {"error": "no answer within one second"}   the daemon is silent
local supstat = require "supstat"

local M = {}

function M.response(ifname)
  if type(ifname) ~= "string" then
    return 400, {error = "invalid interface name"}
  end
  -- A name no interface can have is an argument error.
  local ok, fields, message = pcall(supstat.status, ifname)
  if not ok then
    return 400, {error = "invalid interface name"}
  end
  if not fields then
    return 503, {error = message}
  end
  if next(fields) == nil then
    return 504, {error = "no answer within one second"}
  end
  return 200, fields
end

return M
