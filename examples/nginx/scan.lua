-- A content handler for nginx's Lua module: POST ...?ifname=IF has the
-- radio scan, as supstat_http.lua's scan_blocking says, in nginx's thread
-- pool `supstat` (supstat_nginx.lua); 405 for any other method.
local http = require "supstat_http"
local nginx = require "supstat_nginx"

local code, body = nginx.scan(ngx.req.get_method(), ngx.var.args)
ngx.status = code
for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
if code == 405 then ngx.header["Allow"] = "POST" end
ngx.print(body)
return ngx.exit(code)
