-- The HTTP answer of every web-server example (nginx, haproxy, Apache,
-- CGI): one parameter rule, one set of status codes and bodies, one JSON
-- encoding, and the wait for hosts that wait by sleeping. Plain Lua 5.1 to
-- 5.4 and LuaJIT, needing nothing beyond the supstat module.
--
--   GET ...?ifname=IF
--   200  the daemon's fields, as a JSON object of strings
--   400  {"error":"invalid interface name"}  no name, one given twice, or
--                                            one no interface can have
--   503  {"error":"connect wpa_supplicant fail"}  no daemon to be reached
--                                            (see the README's
--                                            troubleshooting)
--   504  {"error":"no answer within one second"}  the daemon is silent
--
--   local http = require "supstat_http"
--   local code, body = http.respond(query_string, sleep)  -- event loops
--   local code, body = http.respond_blocking(query_string) -- threads, CGI
--
-- `body` is the JSON text with a final line feed; send it with
-- http.HEADERS.
local supstat = require "supstat"

local http = {
  HEADERS = {["Content-Type"] = "application/json", ["Cache-Control"] = "no-store"},
  REASONS = {
    [200] = "OK", [400] = "Bad Request", [404] = "Not Found",
    [503] = "Service Unavailable", [504] = "Gateway Timeout",
  },
}

local INVALID_NAME = "invalid interface name"
local NO_ANSWER = "no answer within one second"

local function decode(text)
  return (text:gsub("%+", " "):gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

-- The value of the parameter `name` in a query string, decoded as a form
-- is ("+" a space, %XX a byte); nil when it is absent or given more than
-- once.
function http.parameter(query_string, name)
  local found
  for pair in (query_string or ""):gmatch("[^&]+") do
    local key, value = pair:match("^([^=]*)=?(.*)$")
    if decode(key) == name then
      if found then return nil end
      found = decode(value)
    end
  end
  return found
end

local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

-- A table of strings as a JSON object, its names in order.
function http.json(fields)
  local names = {}
  for name in pairs(fields) do names[#names + 1] = name end
  table.sort(names)
  local parts = {}
  for i, name in ipairs(names) do parts[i] = json_string(name) .. ":" .. json_string(fields[name]) end
  return "{" .. table.concat(parts, ",") .. "}\n"
end

-- The code and body for what status() or a query's result() gave.
function http.answer(fields, message)
  if not fields then return 503, http.json({error = message}) end
  if next(fields) == nil then return 504, http.json({error = NO_ANSWER}) end
  return 200, http.json(fields)
end

function http.invalid()
  return 400, http.json({error = INVALID_NAME})
end

-- A query for `ifname`: the query, or nil and the code and body to answer
-- with at once.
function http.query(ifname)
  if type(ifname) ~= "string" then return nil, http.invalid() end
  local ok, q, message = pcall(supstat.query, ifname)
  if not ok then return nil, http.invalid() end
  if not q then return nil, http.answer(nil, message) end
  return q
end

-- The same for the interface a query string names.
function http.start(query_string)
  return http.query(http.parameter(query_string, "ifname"))
end

-- Waits for a query's result in `sleep(seconds)`, the host's sleep that
-- lets it serve others: after 1 ms, then 2, 4 ... up to 50 ms, never past
-- the query's second. Returns what result() gave last: the table, or nil
-- and "closed" for a query given up meanwhile.
function http.wait(q, sleep)
  local step = 0.001
  while true do
    local fields, closed = q:result()
    if fields or closed then return fields, closed end
    sleep(math.max(0.001, math.min(step, q:timeout())))
    step = math.min(step * 2, 0.05)
  end
end

-- The whole answer for a host that waits by sleeping (nginx, haproxy).
function http.respond(query_string, sleep)
  local q, code, body = http.start(query_string)
  if not q then return code, body end
  return http.answer(http.wait(q, sleep))
end

-- The whole answer for a host whose request may block its thread or its
-- process (Apache, CGI): status() waits.
function http.respond_blocking(query_string)
  local ifname = http.parameter(query_string, "ifname")
  if not ifname then return http.invalid() end
  local ok, fields, message = pcall(supstat.status, ifname)
  if not ok then return http.invalid() end
  return http.answer(fields, message)
end

return http
