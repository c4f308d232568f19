-- A content handler for nginx's Lua module: GET ...?ifname=IF answers as
-- supstat_http.lua says. The request waits for the daemon in ngx.sleep, up
-- to one second, while the worker serves others.
local http = require "supstat_http"

local code, body = http.respond(ngx.var.args, ngx.sleep)
ngx.status = code
for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
ngx.print(body)
return ngx.exit(code)
