-- A handler for Apache's mod_lua (Lua 5.3): GET /metrics answers with
-- every interface's series in Prometheus's text format
-- (supstat_metrics.lua). The scrape waits in the request's own thread
-- (supstat.wait); mod_lua's Lua state lives for one request, so it counts
-- no events. The file is not named supstat_metrics.lua: on mod_lua's
-- search path it would be found by require "supstat_metrics" in place of
-- the helper.
local metrics = require "supstat_metrics"

function handle(r)
  local body = metrics.scrape()
  r.status = 200
  r.content_type = metrics.HEADERS["Content-Type"]
  r.headers_out["Cache-Control"] = metrics.HEADERS["Cache-Control"]
  r:puts(body)
  return apache2.OK
end
