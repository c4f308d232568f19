-- A content handler for nginx's Lua module that answers like status.lua
-- from what refresh.lua last stored, without waiting for the daemon: at
-- most a second old, 404 for an interface that is not watched.
local cjson = require "cjson"

local ifname = ngx.req.get_uri_args().ifname
local entry = type(ifname) == "string" and ngx.shared.supstat:get(ifname)
ngx.header["Content-Type"] = "application/json"
ngx.header["Cache-Control"] = "no-store"
if not entry then
  ngx.status = ngx.HTTP_NOT_FOUND
  ngx.say(cjson.encode({error = "interface not watched"}))
  return ngx.exit(ngx.HTTP_NOT_FOUND)
end
local code, body = entry:match("^(%d+) (.*)$")
ngx.status = tonumber(code)
ngx.say(body)
return ngx.exit(ngx.status)
