#!/usr/bin/lua5.1
-- A CGI script: GET metrics.cgi answers with every interface's series in
-- Prometheus's text format (supstat_metrics.lua). A CGI process lives for
-- one request: it counts no events.
local metrics = require "supstat_metrics"

local body = metrics.scrape()
io.write("Status: 200 OK\r\n")
for name, value in pairs(metrics.HEADERS) do io.write(name, ": ", value, "\r\n") end
io.write("Content-Length: ", #body, "\r\n\r\n", body)
