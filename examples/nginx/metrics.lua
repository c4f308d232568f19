-- A content handler for nginx's Lua module: GET /metrics answers with
-- every interface's series in Prometheus's text format
-- (supstat_metrics.lua), the scrape run in nginx's thread pool `supstat`
-- as the questions are (supstat_nginx.lua).
local metrics = require "supstat_metrics"
local nginx = require "supstat_nginx"

local body = nginx.metrics()
ngx.status = 200
for name, value in pairs(metrics.HEADERS) do ngx.header[name] = value end
ngx.print(body)
return ngx.exit(200)
