-- A handler for Apache's mod_lua (Lua 5.3): GET /status?ifname=IF answers
-- as supstat_http.lua says.
--
-- Apache serves each request in a thread of its own, so status() may wait
-- there. The file is not named supstat.lua: on mod_lua's search path it
-- would be found by require "supstat" in place of the module.
local http = require "supstat_http"

function handle(r)
  local code, body = http.respond_blocking(r.args)
  r.status = code
  r.content_type = http.HEADERS["Content-Type"]
  r.headers_out["Cache-Control"] = http.HEADERS["Cache-Control"]
  r:puts(body)
  return apache2.OK
end
