-- The HTTP answer of every web-server example (nginx, haproxy, Apache,
-- CGI): one parameter rule, one set of status codes and bodies, one JSON
-- encoding, and the wait for hosts that wait by sleeping. Plain Lua 5.1 to
-- 5.4 and LuaJIT, needing nothing beyond the supstat module.
--
--   GET ...?ifname=IF[&what=QUESTION]  (a name of supstat.questions; status
--                                       when absent)
--   GET ...?what=interfaces  200 {"hostapd":[...],"wpa_supplicant":[...]}:
--                            the interfaces that have a daemon, sorted
--                            (and "denied", where the caller may not see
--                            a daemon's: README, interfaces())
--   GET ...?ifname=IF&what=link  200 {"operstate":"up","carrier":true}: what
--                            the kernel says of the interface's link
--                            (supstat.link), 404 {"error":"no such
--                            interface"} where there is none
--   GET ...?what=questions   200 [{"name":"status","daemon":"wpa_supplicant",
--                            "shape":"fields"},...]: the questions, in the
--                            module's order (supstat.questions, .shapes)
--   200  the daemon's fields, as a JSON object of strings (a question whose
--        shape is "entries", ap_stations and scan_results: an object of
--        entries by key, each an object of its fields, {} for none; "rows",
--        networks: an array of rows, each an object of its columns, [] for
--        none)
--   400  {"error":"invalid interface name"}  no name, one given twice, or
--                                            one no interface can have;
--        {"error":"unknown question"}        a `what` the module does not ask
--   501  {"error":"FAIL"}                    the daemon refused the question
--                                            (its word), e.g. no signal on
--                                            a wired link
--   503  {"error":"connect wpa_supplicant fail"}  no daemon to be reached
--        (or "connect hostapd fail")         (see the README's
--                                            troubleshooting)
--   504  {"error":"no answer within one second"}  the daemon is silent (the
--                                            module's "no answer")
--
--   local http = require "supstat_http"
--   local code, body = http.respond(query_string, sleep)  -- event loops
--   local code, body = http.respond_blocking(query_string) -- threads, CGI
--
-- `body` is the JSON text with a final line feed; send it with
-- http.HEADERS.
local supstat = require "supstat"

local http = {
  asked = setmetatable({}, {__mode = "k"}),
  HEADERS = {["Content-Type"] = "application/json", ["Cache-Control"] = "no-store"},
  REASONS = {
    [200] = "OK", [202] = "Accepted", [400] = "Bad Request", [404] = "Not Found", [405] = "Method Not Allowed",
    [409] = "Conflict", [501] = "Not Implemented",
    [503] = "Service Unavailable", [504] = "Gateway Timeout",
  },
}

-- The questions the module asks, by name.
local QUESTIONS = {}
for _, name in ipairs(supstat.questions) do QUESTIONS[name] = true end

local INVALID_NAME = "invalid interface name"
local UNKNOWN_QUESTION = "unknown question"
local NO_ANSWER = "no answer within one second"

local function decode(text)
  return (text:gsub("%+", " "):gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

-- The value of the parameter `name` in a query string, decoded as a form
-- is ("+" a space, %XX a byte); nil when it is absent, and nil and true
-- when it is given more than once.
function http.parameter(query_string, name)
  local found
  for pair in (query_string or ""):gmatch("[^&]+") do
    local key, value = pair:match("^([^=]*)=?(.*)$")
    if decode(key) == name then
      if found then return nil, true end
      found = decode(value)
    end
  end
  return found
end

local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

-- An array (a question's rows) as a JSON array; any other table as an
-- object, its names in order (an empty one as [] where `array` says so).
local function json_object(fields, array)
  local function value_of(value)
    if type(value) == "boolean" then return tostring(value) end
    return type(value) == "table" and json_object(value) or json_string(value)
  end
  local parts = {}
  if fields[1] ~= nil then
    for i, value in ipairs(fields) do parts[i] = value_of(value) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  if array and next(fields) == nil then return "[]" end
  local names = {}
  for name in pairs(fields) do names[#names + 1] = name end
  table.sort(names)
  for i, name in ipairs(names) do parts[i] = json_string(name) .. ":" .. value_of(fields[name]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- A table of strings (or of such tables) as a JSON object, names in order;
-- with `what`, the answer of that question, as its shape says.
function http.json(fields, what)
  return json_object(fields, what and supstat.shapes[what] == "rows") .. "\n"
end

-- The code and body for what a question's function or a query's result()
-- gave: the connect message of the daemon the question asks
-- (supstat.daemons), or a query given up, is 503; any other is the
-- daemon's refusal, whatever its words; the empty table with "no answer"
-- is the daemon's silence, 504, and without it an empty answer, encoded
-- as the question `what` (status when not given) answers.
function http.answer(fields, message, what)
  if not fields then
    local daemon = supstat.daemons[supstat.questions[what or "status"] or "wpa_supplicant"]
    local unreachable = message == "closed" or message == daemon.connect_failure
    return unreachable and 503 or 501, http.json({error = message})
  end
  if message == "no answer" then return 504, http.json({error = NO_ANSWER}) end
  return 200, http.json(fields, what)
end

function http.invalid()
  return 400, http.json({error = INVALID_NAME})
end

local function unknown_question()
  return 400, http.json({error = UNKNOWN_QUESTION})
end

-- A query of `what` (status unless given) for `ifname`: the query, or nil
-- and the code and body to answer with at once. The query's `what` is
-- kept in http.asked[q] for the answer's encoding.
function http.query(ifname, what)
  if type(ifname) ~= "string" then return nil, http.invalid() end
  local ok, q, message = pcall(supstat.query, ifname, what)
  if not ok then
    if tostring(q):find(UNKNOWN_QUESTION, 1, true) then return nil, unknown_question() end
    return nil, http.invalid()
  end
  if not q then return nil, http.answer(nil, message, what) end
  http.asked[q] = what
  return q
end

-- The question a query string names: `what`, status when it is absent;
-- nil when it is given twice.
local function question(query_string)
  local what, repeated = http.parameter(query_string, "what")
  if repeated then return nil end
  return what or "status"
end

-- The same for the interface and the question a query string names.
function http.start(query_string)
  local ifname, what = http.parameter(query_string, "ifname"), question(query_string)
  if ifname and not what then return nil, unknown_question() end
  return http.query(ifname, what)
end

-- Waits for a query's result in `sleep(seconds)`, the host's sleep that
-- lets it serve others: after 1 ms, then 2, 4 ... up to 50 ms, never past
-- the query's second. Returns what result() gave last: the table (and
-- "no answer" for silence), or nil and the word ("closed" for a query
-- given up meanwhile).
function http.wait(q, sleep)
  local step = 0.001
  while true do
    local fields, message = q:result()
    if fields or message then return fields, message end
    sleep(math.max(0.001, math.min(step, q:timeout())))
    step = math.min(step * 2, 0.05)
  end
end

-- The name of group `gid` in /etc/group; the number where it has none.
local function group_name(gid)
  local file = io.open("/etc/group")
  if file then
    for line in file:lines() do
      local name, number = line:match("^([^:]*):[^:]*:(%d+):")
      if number and tonumber(number) == gid then
        file:close()
        return name
      end
    end
    file:close()
  end
  return tostring(gid)
end

-- what=interfaces: which interfaces have a daemon (supstat.interfaces()),
-- at once, each daemon's an array even where it is empty; then, where the
-- caller was refused a daemon's directory or socket, "denied": {DAEMON:
-- {"path": ..., "group": ...}} (the group that would let it in), and
-- "cut": [DAEMON, ...] for a list cut at its limit.
local function interfaces()
  local found, notes = supstat.interfaces()
  local daemons, parts, denied, cut = {}, {}, {}, {}
  for daemon in pairs(found) do daemons[#daemons + 1] = daemon end
  table.sort(daemons)
  for _, daemon in ipairs(daemons) do
    local names = {}
    for i, name in ipairs(found[daemon]) do names[i] = json_string(name) end
    parts[#parts + 1] = json_string(daemon) .. ":[" .. table.concat(names, ",") .. "]"
    local note = notes and notes[daemon]
    if note and note.denied then
      denied[daemon] = {path = note.denied, group = note.group and group_name(note.group) or nil}
    end
    if note and note.cut then cut[#cut + 1] = json_string(daemon) end
  end
  if next(denied) then parts[#parts + 1] = '"denied":' .. json_object(denied) end
  if #cut > 0 then parts[#parts + 1] = '"cut":[' .. table.concat(cut, ",") .. "]" end
  return 200, "{" .. table.concat(parts, ",") .. "}\n"
end

-- what=questions: the questions the module asks, in its order.
local function questions()
  local parts = {}
  for i, name in ipairs(supstat.questions) do
    parts[i] = http.json({name = name, daemon = supstat.questions[name], shape = supstat.shapes[name]}):sub(1, -2)
  end
  return 200, "[" .. table.concat(parts, ",") .. "]\n"
end

-- what=link: the kernel's word for the interface's link, at once.
local function link(query_string)
  local ifname = http.parameter(query_string, "ifname")
  if type(ifname) ~= "string" then return http.invalid() end
  local ok, state, message = pcall(supstat.link, ifname)
  if not ok then return http.invalid() end
  if not state then return 404, http.json({error = message}) end
  return 200, http.json(state)
end

-- The answers that need no daemon: what=interfaces, what=questions and
-- what=link.
local LISTINGS = {interfaces = interfaces, questions = questions, link = link}

-- The whole answer for a host that waits by sleeping (nginx, haproxy).
function http.respond(query_string, sleep)
  local listing = LISTINGS[question(query_string)]
  if listing then return listing(query_string) end
  local q, code, body = http.start(query_string)
  if not q then return code, body end
  local fields, message = http.wait(q, sleep)
  return http.answer(fields, message, http.asked[q])
end

-- The whole answer for a host whose request may block its thread or its
-- process (Apache, CGI): the question's own function waits.
function http.respond_blocking(query_string)
  local listing = LISTINGS[question(query_string)]
  if listing then return listing(query_string) end
  local ifname = http.parameter(query_string, "ifname")
  if not ifname then return http.invalid() end
  local what = question(query_string)
  if not QUESTIONS[what] then return unknown_question() end
  local ok, fields, message = pcall(supstat[what], ifname)
  if not ok then return http.invalid() end
  return http.answer(fields, message, what)
end

-- The one action is taken only for the page's own origin, and not too
-- often. http.scan_gate(method, query_string, headers [, hosts]) says
-- whether a request may scan: the interface, or nil and the code and body
-- to answer with at once, the daemon asked nothing. `headers` holds the
-- request's Host, Origin and Sec-Fetch-Site (lower-case names); `hosts`
-- the names the router is reached by (a list; http.HOSTS unless given).
--   405  {"error":"POST only"}
--   403  {"error":"unknown host"}          a Host that is neither an
--                                          address, localhost, nor one of
--                                          `hosts` (a name another site
--                                          made point here: DNS rebinding)
--   403  {"error":"cross-site request"}    Sec-Fetch-Site other than
--                                          same-origin, or an Origin that
--                                          is not the Host's (null too)
--   409  {"error":"a scan was asked for IF moments ago"}  one in flight
--                                          for that interface, or one
--                                          ended less than SCAN_REST s ago
-- http.scan_done(ifname) ends the one in flight.
http.HOSTS = {}
http.SCAN_REST = 5
local scanning = {}

-- The host name of a Host header (without its port); nil for none.
local function host_name(host)
  if type(host) ~= "string" or host == "" then return nil end
  local bracketed = host:match("^%[([%x:.]+)%]:?%d*$")
  if bracketed then return bracketed, true end
  local name = host:match("^([^:]+):?%d*$")
  return name and name:lower()
end

local function allowed_host(host, hosts)
  local name, literal = host_name(host)
  if not name then return false end
  if literal or name:match("^%d+%.%d+%.%d+%.%d+$") or name == "localhost" then return true end
  for _, allowed in ipairs(hosts or http.HOSTS) do
    if name == tostring(allowed):lower() then return true end
  end
  return false
end

function http.scan_gate(method, query_string, headers, hosts)
  if method ~= "POST" then return nil, 405, http.json({error = "POST only"}) end
  headers = headers or {}
  local host = headers.host
  if not allowed_host(host, hosts) then return nil, 403, http.json({error = "unknown host"}) end
  local site, origin = headers["sec-fetch-site"], headers.origin
  if (site ~= nil and site ~= "same-origin" and site ~= "none")
      or (origin ~= nil and origin ~= "http://" .. host and origin ~= "https://" .. host) then
    return nil, 403, http.json({error = "cross-site request"})
  end
  local ifname = http.parameter(query_string, "ifname")
  if not ifname then return nil, http.invalid() end
  local until_time = scanning[ifname]
  if until_time and (until_time == true or os.time() < until_time) then
    return nil, 409, http.json({error = "a scan was asked for " .. ifname .. " moments ago"})
  end
  -- At most one a process: the table holds only interfaces being scanned
  -- or resting.
  for name, time in pairs(scanning) do
    if time ~= true and os.time() >= time then scanning[name] = nil end
  end
  scanning[ifname] = true
  return ifname
end

function http.scan_done(ifname)
  scanning[ifname] = os.time() + http.SCAN_REST
end

-- The one action, POST ...?ifname=IF: has wpa_supplicant scan the radio
-- (supstat.scan), for a host whose request may block its thread (it waits
-- up to the module's second for the daemon's word):
--   202  {"scan":"started"}          the results come as the daemon's
--                                    CTRL-EVENT-SCAN-RESULTS event
--   405  {"error":"POST only"}       any other method: a scan acts, and a
--                                    page's GET (a prefetch, a crawler)
--                                    must not
--   409  {"error":"FAIL-BUSY"}       a scan is under way
--   400, 501, 503, 504               as for a question
function http.scan_blocking(method, query_string)
  if method ~= "POST" then return 405, http.json({error = "POST only"}) end
  local ifname = http.parameter(query_string, "ifname")
  if not ifname then return http.invalid() end
  local ok, started, word = pcall(supstat.scan, ifname)
  if not ok then return http.invalid() end
  if started then return 202, http.json({scan = "started"}) end
  if word == "FAIL-BUSY" then return 409, http.json({error = word}) end
  if word == "no answer" then return 504, http.json({error = NO_ANSWER}) end
  return http.answer(nil, word)
end

return http
