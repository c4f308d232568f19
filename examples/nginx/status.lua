-- A content handler for nginx's Lua module: GET ...?ifname=IF answers with
-- the daemon's status fields as a JSON object.
--
--   200  {"wpa_state": "COMPLETED", ...}
--   400  {"error": "invalid interface name"}   no, or no possible, name
--   503  {"error": "connect wpa_supplicant fail"}   no daemon to be reached
--   504  {"error": "no answer within one second"}   the daemon is silent
--
-- status() blocks this worker for up to one second when the daemon is
-- stopped; see the README on keeping it off the hot path.
local supstat = require "supstat"
local cjson = require "cjson"

local function answer(code, body)
  ngx.status = code
  ngx.header["Content-Type"] = "application/json"
  ngx.header["Cache-Control"] = "no-store"
  ngx.say(cjson.encode(body))
  return ngx.exit(code)
end

local ifname = ngx.req.get_uri_args().ifname
if type(ifname) ~= "string" then
  return answer(ngx.HTTP_BAD_REQUEST, {error = "invalid interface name"})
end
-- A name no interface can have is an argument error.
local ok, fields, message = pcall(supstat.status, ifname)
if not ok then
  return answer(ngx.HTTP_BAD_REQUEST, {error = "invalid interface name"})
end
if not fields then
  return answer(ngx.HTTP_SERVICE_UNAVAILABLE, {error = message})
end
if next(fields) == nil then
  return answer(ngx.HTTP_GATEWAY_TIMEOUT, {error = "no answer within one second"})
end
return answer(ngx.HTTP_OK, fields)
