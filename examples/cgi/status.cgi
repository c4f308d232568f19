#!/usr/bin/lua5.1
-- examples/nginx/status.lua as a CGI script: GET status.cgi?ifname=IF
-- answers with the daemon's status fields as a JSON object, or
-- 400 (invalid interface name), 503 (connect wpa_supplicant fail) or
-- 504 (no answer within one second), each with {"error": ...}.
local supstat = require "supstat"
local cjson = require "cjson"

local function answer(status, body)
  io.write("Status: ", status, "\r\n",
    "Content-Type: application/json\r\n",
    "Cache-Control: no-store\r\n\r\n",
    cjson.encode(body), "\n")
end

-- The ifname parameter of the query, decoded; nil when absent or given
-- twice.
local function query_ifname(query)
  local found
  for name, value in query:gmatch("([^&=]*)=?([^&]*)") do
    if name == "ifname" then
      if found then return nil end
      found = value:gsub("%+", " "):gsub("%%(%x%x)", function(hex)
        return string.char(tonumber(hex, 16))
      end)
    end
  end
  return found
end

local ifname = query_ifname(os.getenv("QUERY_STRING") or "")
local ok, fields, message = pcall(supstat.status, ifname)
if not ifname or not ok then
  answer("400 Bad Request", {error = "invalid interface name"})
elseif not fields then
  answer("503 Service Unavailable", {error = message})
elseif next(fields) == nil then
  answer("504 Gateway Timeout", {error = "no answer within one second"})
else
  answer("200 OK", fields)
end
