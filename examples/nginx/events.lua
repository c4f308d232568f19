-- A content handler for nginx's Lua module: GET ...?ifname=IF[&daemon=
-- hostapd] streams the daemon's events as supstat_sse.lua says, until the
-- client goes. Every stream of a worker shares one monitor per interface,
-- waited for in nginx's thread pool `supstat` (supstat_nginx.lua), or,
-- without one, looked at from ngx.sleep; the worker serves others
-- meanwhile.
local http = require "supstat_http"
local nginx = require "supstat_nginx"
local sse = require "supstat_sse"

require("supstat_feeds").log = nginx.log
local stream, code, body = sse.open(ngx.var.args, nginx.watcher)
if not stream then
  ngx.status = code
  for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
  ngx.print(body)
  return ngx.exit(code)
end
for name, value in pairs(sse.HEADERS) do ngx.header[name] = value end
local function write(text)
  return ngx.print(text) and ngx.flush(true)
end
-- A client that goes ends the stream at once (lua_check_client_abort in
-- supstat.conf), however quiet its daemons are: its connection and its
-- share of the monitor are not held until the next write.
ngx.on_abort(function() stream:close() end)
-- The headers at once: the browser learns that the stream is open.
ngx.send_headers()
if ngx.flush(true) then
  stream:run(write, ngx.sleep)
end
stream:close()
return ngx.exit(ngx.OK)
