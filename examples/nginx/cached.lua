-- A content handler for nginx's Lua module that answers like status.lua
-- from what refresh.lua last stored, without waiting for the daemon: at
-- most a second old, 404 for an interface that is not watched (and for
-- all where cached.conf, which starts the refresh, is not included).
local http = require "supstat_http"

local ifname = http.parameter(ngx.var.args, "ifname")
local cache = ngx.shared.supstat
local entry = ifname and cache and cache:get(ifname)
local code, body = 404, http.json({error = "interface not watched"})
if entry then
  code, body = entry:match("^(%d+) (.*)$")
  code = tonumber(code)
end
ngx.status = code
for name, value in pairs(http.HEADERS) do ngx.header[name] = value end
ngx.print(body)
return ngx.exit(code)
