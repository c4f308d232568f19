#!/usr/bin/lua5.1
-- A CGI script: GET status.cgi?ifname=IF answers as supstat_http.lua says.
local http = require "supstat_http"

local code, body = http.respond_blocking(os.getenv("QUERY_STRING"))
io.write("Status: ", code, " ", http.REASONS[code], "\r\n")
for name, value in pairs(http.HEADERS) do io.write(name, ": ", value, "\r\n") end
io.write("\r\n", body)
