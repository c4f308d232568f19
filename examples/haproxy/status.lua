-- For haproxy's lua-load (or lua-load-per-thread): an HTTP service,
-- supstat_status, that answers GET ...?ifname=IF like the nginx example:
--
--   200  the daemon's fields, as a JSON object
--   400  {"error": "invalid interface name"}
--   503  {"error": "connect wpa_supplicant fail"}
--   504  {"error": "no answer within one second"}
--
-- The service waits for the daemon in core.msleep, which yields to
-- haproxy: no thread is held and the watchdog is never woken. In haproxy.cfg:
--
--   http-request use-service lua.supstat_status if { path /status }
local supstat = require "supstat"

-- A JSON string: what must be escaped, escaped.
local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c)
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function json_object(fields)
  local keys = {}
  for key in pairs(fields) do keys[#keys + 1] = key end
  table.sort(keys)
  local parts = {}
  for i, key in ipairs(keys) do parts[i] = json_string(key) .. ":" .. json_string(fields[key]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- Waits for the query's result, looking after 1 ms, then 2, 4 ... up to
-- 50 ms, never past its second.
local function wait(q)
  local step = 1
  local fields
  repeat
    core.msleep(math.max(1, math.min(step, math.ceil(q:timeout() * 1000))))
    step = math.min(step * 2, 50)
    fields = q:result()
  until fields
  return fields
end

local function response(ifname)
  if not ifname then
    return 400, {error = "invalid interface name"}
  end
  local ok, q, message = pcall(supstat.query, ifname)
  if not ok then
    return 400, {error = "invalid interface name"}
  end
  if not q then
    return 503, {error = message}
  end
  local fields = wait(q)
  if next(fields) == nil then
    return 504, {error = "no answer within one second"}
  end
  return 200, fields
end

core.register_service("supstat_status", "http", function(applet)
  local ifname = (applet.qs or ""):match("^ifname=([^&]*)") or (applet.qs or ""):match("&ifname=([^&]*)")
  if ifname then
    ifname = ifname:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end)
  end
  local code, body = response(ifname)
  local text = json_object(body) .. "\n"
  applet:set_status(code)
  applet:add_header("Content-Type", "application/json")
  applet:add_header("Cache-Control", "no-store")
  applet:add_header("Content-Length", tostring(#text))
  applet:start_response()
  applet:send(text)
end)
