-- A handler for Apache's mod_lua (Lua 5.3): GET /status?ifname=IF answers
-- like the nginx example, with the daemon's fields as a JSON object, or
-- 400 (invalid interface name), 503 (connect wpa_supplicant fail) or 504
-- (no answer within one second), each with {"error": ...}.
--
-- Apache serves each request in a thread of its own, so status() may wait
-- there. The file is not named supstat.lua: on mod_lua's search path it
-- would be found by require "supstat" in place of the module.
local supstat = require "supstat"
local cjson = require "cjson"

local function response(ifname)
  local ok, fields, message = pcall(supstat.status, ifname)
  if type(ifname) ~= "string" or not ok then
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

function handle(r)
  local code, body = response(r:parseargs().ifname)
  r.status = code
  r.content_type = "application/json"
  r.headers_out["Cache-Control"] = "no-store"
  r:puts(cjson.encode(body), "\n")
  return apache2.OK
end
