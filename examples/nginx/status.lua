-- A content handler for nginx's Lua module: GET ...?ifname=IF answers with
-- the daemon's status fields as a JSON object, or an error (see
-- supstat_http.lua for the codes). The request waits for the daemon in
-- ngx.sleep, up to one second, while the worker serves others.
local cjson = require "cjson"
local http = require "supstat_http"

local code, body = http.response(ngx.req.get_uri_args().ifname)
ngx.status = code
ngx.header["Content-Type"] = "application/json"
ngx.header["Cache-Control"] = "no-store"
ngx.say(cjson.encode(body))
return ngx.exit(code)
