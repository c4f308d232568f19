-- For haproxy's lua-load (or lua-load-per-thread): an HTTP service,
-- supstat_status, that answers GET ...?ifname=IF as supstat_http.lua says.
-- It waits for the daemon in core.msleep, which yields to haproxy: no
-- thread is held and the watchdog is never woken. supstat.cfg beside this
-- file says how to add it to Debian's haproxy.
local http = require "supstat_http"

local function sleep(seconds)
  core.msleep(math.ceil(seconds * 1000))
end

core.register_service("supstat_status", "http", function(applet)
  local code, body = http.respond(applet.qs, sleep)
  applet:set_status(code)
  for name, value in pairs(http.HEADERS) do applet:add_header(name, value) end
  applet:add_header("Content-Length", tostring(#body))
  applet:start_response()
  applet:send(body)
end)
