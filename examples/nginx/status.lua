-- A content handler for nginx's Lua module: GET ...?ifname=IF answers as
-- supstat_http.lua says. The question runs in nginx's thread pool
-- `supstat` (supstat.conf says how to make it), or, without one, waits
-- for the daemon in ngx.sleep; either way the worker serves others
-- meanwhile.
local http = require "supstat_http"
local nginx = require "supstat_nginx"

local code, body = nginx.respond(ngx.var.args)
ngx.status = code
for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
ngx.print(body)
return ngx.exit(code)
