-- A content handler for nginx's Lua module: POST ...?ifname=IF has the
-- radio scan, as supstat_http.lua's scan_blocking says, in nginx's thread
-- pool `supstat` (supstat_nginx.lua), for the page's own origin only
-- (scan_gate: 403 for another site's, 409 while one was just asked); 405
-- for any other method.
local http = require "supstat_http"
local nginx = require "supstat_nginx"

-- Only the page's own origin may scan: the request's Host, Origin and
-- Sec-Fetch-Site, and the router's names ($supstat_hosts in supstat.conf,
-- space-separated; an address or localhost needs none).
local request_headers = ngx.req.get_headers()
local function first(value) return type(value) == "table" and value[1] or value end
local headers = {host = ngx.var.http_host, origin = first(request_headers["origin"]),
  ["sec-fetch-site"] = first(request_headers["sec-fetch-site"])}
local hosts = {}
for name in (ngx.var.supstat_hosts or ""):gmatch("%S+") do hosts[#hosts + 1] = name end
local code, body = nginx.scan(ngx.req.get_method(), ngx.var.args, headers, hosts)
ngx.status = code
for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
if code == 405 then ngx.header["Allow"] = "POST" end
ngx.print(body)
return ngx.exit(code)
