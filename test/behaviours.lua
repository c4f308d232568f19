-- Each behaviour's rows and its check, written once: the busted specs
-- (shared_checks_spec.lua) and the plain runner (plain_runner.lua, for
-- interpreters without busted or luaposix, and under qemu-user) run every
-- one. Plain Lua, 5.1 to 5.4 and LuaJIT.
--
-- A check is {name, needs, f(env)}: needs is "stand-in" or "real peers"
-- (inside fixtures/with-real-peers). Every runner runs as root in private
-- namespaces (fixtures/run-isolated), where a check may change the mounts
-- of /tmp. The runner gives each check a clean slate (no daemon, nothing
-- under /tmp) and fails it when it leaves a file under /tmp. `env` is what
-- checks.environment(own) makes of what the runner gives in `own` (now,
-- resolution, wait_query, tmp_entries, open_descriptors, lua, emulator),
-- the rest taken from the environment the fixtures set:
--   env.supstat            the module
--   env.stand_in           fixtures/stand_in.lua
--   env.now()              a monotonic clock in seconds; env.resolution its step
--                          (the checks read it as cases.own_clock of it)
--   env.queued()           (optional) cases.queued, read another way
--   env.wait_query(q)      waits for a query as a loop would: what result() gave at last
--   env.tmp_entries()      the names under /tmp, sorted
--   env.open_descriptors() how many descriptors this process holds
--   env.lua, env.emulator  the interpreter that runs the checks, and how to run it
--   env.build_dir          where supstat.so is
--   env.peer               the real wpa_supplicant's interface (real peers only)
--   env.ap, env.ap_pid     the real hostapd's interface and pid (real peers only)
local cases = require "cases"

local DIR = cases.DAEMON_DIR
local FAILURE = cases.FAILURE
local expect = cases.expect

-- Each check's name ends in the tags of the units it checks (set by
-- `units` for the checks that follow), and #realtime where it waits out
-- a time of the module's (the quick loop, scripts/check, leaves those to
-- the full run).
local checks = {}
local unit_tags = ""
local function units(tags)
  unit_tags = " " .. tags
end
local function check(name, needs, f)
  checks[#checks + 1] = {name .. unit_tags, needs, f}
end

local run = cases.run

-- Seconds between two readings of env's clock, in whole steps where it
-- has one: readings in hundredths, subtracted in binary floating point,
-- can come out a hair above a difference they equal (1.02 as
-- 1.0200000000000002), and fail a bound they meet.
local function in_steps(env, seconds)
  if env.resolution == 0 then return seconds end
  return math.floor(seconds / env.resolution + 0.5) * env.resolution
end

-- Asserts that `took`, seconds on env's clock, lies in cases.window(seconds),
-- widened by that clock's step.
-- With `wall`, the call's wall time, the low end holds that instead: a
-- call that waited for a processor before its wait ended took no less.
local function assert_within(env, took, seconds, wall)
  took = in_steps(env, took)
  wall = wall and in_steps(env, wall) or took
  local low, high = cases.window(seconds)
  assert(wall >= low - env.resolution and took <= high + env.resolution,
    string.format("took %.3f s of its own (%.3f s wall), not %.2f to %.2f s", took, wall, low, high))
end

function checks.environment(own)
  local env = {
    supstat = require "supstat",
    stand_in = require "stand_in",
    lua = os.getenv("SUPSTAT_LUA"),
    emulator = os.getenv("SUPSTAT_EMULATOR") or "",
    build_dir = os.getenv("SUPSTAT_BUILD_DIR"),
    peer = os.getenv("SUPSTAT_PEER_IFNAME"),
    ap = os.getenv("SUPSTAT_AP_IFNAME"),
    ap_pid = os.getenv("SUPSTAT_AP_PID"),
  }
  for name, value in pairs(own) do env[name] = value end
  -- The checks time calls by their own time (cases.own_clock), and by the
  -- wall clock for the low end of a window.
  env.wall_now = env.now
  env.now = cases.own_clock(env.now, env.queued)
  return env
end

-- The two ways to ask a question: its function, and a query of it waited
-- for as a loop would.
local function ways(env, what)
  return {
    {what .. "()", function(ifname)
      local results = {env.supstat[what](ifname)}
      return (table.unpack or unpack)(results, 1, #results)
    end},
    {"query(ifname, \"" .. what .. "\")", function(ifname)
      local q, message = env.supstat.query(ifname, what)
      if not q then return nil, message end
      local fields, word = env.wait_query(q)
      if word == nil then return fields end
      return fields, word
    end},
  }
end

-- The two ways to ask for the status.
local function asks(env)
  return ways(env, "status")
end
local ASK_NAMES = {"status()", "a query"}

units("#binding")
-- The README's table of the API is where a user looks first: every
-- function the module holds is in its first column, each question's
-- among them.
check("the README's API table names every question and every function of the module", "stand-in", function(env)
  local file = assert(io.open(assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/README.md"))
  local text = file:read("*a")
  file:close()
  local table_text = assert(text:match("\n## API at a glance\n(.-)\n## "), "no API at a glance")
  local named = {}
  for cell in table_text:gmatch("\n| ([^|]*)|") do
    for name in cell:gmatch("`([%w_]+)%(") do named[name] = true end
  end
  local missing = {}
  for name, value in pairs(env.supstat) do
    if type(value) == "function" and not named[name] then missing[#missing + 1] = name end
  end
  for _, name in ipairs(env.supstat.questions) do
    if not named[name] then missing[#missing + 1] = name end
  end
  table.sort(missing)
  expect({}, missing, "left out of the README's API table")
end)

local function answering(env, path, text, ...)
  return env.stand_in.start(path, "--answer", env.stand_in.reply_file(text), ...)
end

units("#binding #daemons")
check("the module table holds a function for each question, their names and shapes, the daemons, query, the "
    .. "monitors and interfaces, and no global is made", "stand-in", function(env)
  local keys, expected = {}, {"interfaces:function", "query:function", "questions:table", "shapes:table",
    "daemons:table", "link:function", "parse_event:function", "scan:function", "wait:function", "clock:function"}
  for key, value in pairs(env.supstat) do keys[#keys + 1] = key .. ":" .. type(value) end
  for _, name in ipairs(env.supstat.questions) do expected[#expected + 1] = name .. ":function" end
  for _, daemon in ipairs(cases.daemons) do
    if daemon.monitor then expected[#expected + 1] = daemon.monitor .. ":function" end
  end
  table.sort(keys)
  table.sort(expected)
  expect(expected, keys, "keys")
  expect(nil, rawget(_G, "supstat"), "global")
  -- The daemons, in order and by name, as the checks know them.
  local daemons = {}
  for i, daemon in ipairs(cases.daemons) do
    daemons[i] = daemon
    daemons[daemon.name] = daemon
  end
  expect(daemons, env.supstat.daemons, "daemons")
  -- Every question has its row in the checks' table, in the module's
  -- order, with its daemon.
  local names, asked = {}, {}
  for i, question in ipairs(cases.questions) do
    names[i] = question.name
    asked[question.name] = question.daemon
  end
  local listed = {}
  for i, name in ipairs(env.supstat.questions) do listed[i] = name end
  expect(names, listed, "the questions")
  for name, daemon in pairs(asked) do expect(daemon, env.supstat.questions[name], name .. "'s daemon") end
end)

units("#exchange #client")
check("sends the 6 bytes STATUS from a client socket under /tmp", "stand-in", function(env)
  local daemon = env.stand_in.start(DIR .. "/wlan0", "--report")
  local report = env.supstat.status("wlan0")
  expect(1, env.stand_in.stop(daemon), "requests")
  expect({"535441545553", "6", "socket"}, {report.request_hex, report.request_length, report.client_type},
    "request and client file")
  assert(report.client_path:match("^/tmp/wpa_ctrl_%-?%d+$"), report.client_path)
end)

check("returns exactly the fields wpa_cli prints", "real peers", function(env)
  local run_cli = assert(io.popen("wpa_cli -i " .. env.peer .. " status"))
  local reference = cases.fields_of(run_cli:read("*a"))
  run_cli:close()
  expect("COMPLETED", reference.wpa_state, "wpa_cli's state")
  expect(reference, env.supstat.status(env.peer), "fields")
end)

units("#decoding")
-- The decoding, through the whole exchange: one result, every key and
-- value a string, one request.
for i, how in ipairs(ASK_NAMES) do
  for _, case in ipairs(cases.replies) do
    check(how .. " decodes " .. case[1], "stand-in", function(env)
      local daemon = env.stand_in.start(DIR .. "/wlan0", "--answer", env.stand_in.reply_file(case[2]))
      local results = {n = 0}
      local function keep(...) results = {n = select("#", ...), ...} end
      keep(asks(env)[i][2]("wlan0"))
      local requests = env.stand_in.stop(daemon)
      expect(1, results.n, "results")
      expect(case[3], results[1], "fields")
      for key, value in pairs(results[1]) do
        expect({"string", "string"}, {type(key), type(value)}, "types")
      end
      expect(1, requests, "requests")
    end)
  end
end

for i, how in ipairs(ASK_NAMES) do
  for _, case in ipairs(cases.daemon_paths) do
    check(how .. " reaches the daemon socket at " .. case[1], "stand-in", function(env)
      for _, daemon in ipairs(case[2]) do answering(env, daemon[1], daemon[2]) end
      expect(case[4], asks(env)[i][2](case[3]))
    end)
  end
end

units("#client")
-- What cases.unreachable names, made.
local make = {
  directory = function() run("mkdir -p " .. DIR) end,
  file = function() run("mkdir -p " .. DIR .. " && : > " .. DIR .. "/wlan0") end,
  -- Killed, the daemon leaves its socket behind.
  stale = function(env)
    local daemon = env.stand_in.start(DIR .. "-wlan0/wlan0")
    env.stand_in.signal(daemon, "KILL")
    env.stand_in.stop(daemon)
    run("test -S " .. DIR .. "-wlan0/wlan0")
  end,
}
for i, how in ipairs(ASK_NAMES) do
  for _, case in ipairs(cases.unreachable) do
    check(how .. " gives nil and the message with " .. case[1], "stand-in", function(env)
      if case[2] then make[case[2]](env) end
      local descriptors = env.open_descriptors()
      local results = {asks(env)[i][2]("wlan0")}
      expect({nil, FAILURE}, results)
      expect(descriptors, env.open_descriptors(), "descriptors")
    end)
  end
end

units("#exchange #wait")
-- How long a call takes, timed around the call: within cases.window, to
-- the clock's step.
for _, how in ipairs(ASK_NAMES) do
  for _, case in ipairs(cases.timing) do
    check(how .. " takes its time with " .. case.name .. " #realtime", "stand-in", function(env)
      local options = {}
      for _, option in ipairs(case.options) do options[#options + 1] = option end
      if case.answer then
        options[#options + 1] = "--answer"
        options[#options + 1] = env.stand_in.reply_file(case.answer)
      end
      local daemon = env.stand_in.start(DIR .. "/wlan0", (table.unpack or unpack)(options))
      if case.stopped then env.stand_in.signal(daemon, "STOP") end
      local queued = env.queued or cases.queued
      local daemon_queued = queued(daemon.pid)
      local start, wall_start = env.now(), env.wall_now()
      local fields
      if how == "status()" then
        fields = env.supstat.status("wlan0")
      else
        local q = assert(env.supstat.query("wlan0"))
        -- query() itself never waits, a full queue included.
        local started = in_steps(env, env.now() - start)
        assert(started <= 0.05 * cases.LIMIT + env.resolution, "query() took " .. started .. " s")
        fields = env.wait_query(q)
        expect(fields, q:result(), "the same table again")
        assert(fields == q:result(), "not the same table again")
      end
      local took, wall = env.now() - start, env.wall_now() - wall_start
      -- A reply the daemon sent late for want of a processor is late by
      -- the daemon's doing.
      if next(case.fields) then took = took - (queued(daemon.pid) - daemon_queued) end
      env.stand_in.stop(daemon)
      expect(case.fields, fields)
      assert_within(env, took, case.seconds, wall)
    end)
  end
end

units("#names")
-- Names no interface can have: the argument error, naming the function,
-- before any socket or file exists; a daemon where the name would lead
-- gets no request.
for _, what in ipairs({"status", "query"}) do
  for _, case in ipairs(cases.refused_names) do
    local name, reachable = case[1], case[2]
    check(string.format("%s() refuses %q before any socket or file exists", what, name), "stand-in", function(env)
      local daemon = reachable and env.stand_in.start(reachable, "--report")
      local descriptors = env.open_descriptors()
      -- Called as a field, not in a tail call, so that the error names it.
      local supstat = env.supstat
      local ok, message = pcall(function(...)
        local result
        if what == "status" then result = supstat.status(...) else result = supstat.query(...) end
        return result
      end, name)
      expect(false, ok, "raised")
      assert(message:find("bad argument #1 to '" .. what .. "' (invalid interface name)", 1, true), message)
      expect(descriptors, env.open_descriptors(), "descriptors")
      expect({}, env.tmp_entries(), "files")
      if daemon then expect(0, env.stand_in.stop(daemon), "requests") end
    end)
  end
end

for _, name in ipairs(cases.accepted_names) do
  check(string.format("accepts %q", name), "stand-in", function(env)
    answering(env, DIR .. "/" .. name, "name=" .. name .. "\n")
    expect({name = name}, env.supstat.status(name))
  end)
end

units("#client")
-- The client file goes to the owner and group of the daemon's socket, so
-- that a daemon running as any user can write to it; root needs no file
-- of its own. Router firmware runs the daemon as an unprivileged user,
-- uid 101; 4242 stands for any other.
for _, case in ipairs({
  {"root", nil, "0", "0"},
  {"uid 101", "setpriv --reuid=101 --regid=101 --clear-groups", "101", "101"},
  {"uid 4242, gid 4343", "setpriv --reuid=4242 --regid=4343 --clear-groups", "4242", "4343"},
}) do
  check("gives the client file to a daemon in DIR-IFNAME running as " .. case[1], "stand-in", function(env)
    local uid, gid = case[3], case[4]
    run(string.format("install -d -o %s -g %s -m 0755 %s-wlan7", uid, gid, DIR))
    env.stand_in.start_as(case[2], DIR .. "-wlan7/wlan7", "--report")
    for _, ask in ipairs(asks(env)) do
      local report = ask[2]("wlan7")
      expect({"6", "socket", uid, gid}, {report.request_length, report.client_type, report.client_uid,
        report.client_gid}, ask[1])
    end
  end)
end

-- Whatever becomes of /tmp, a call gets the daemon's answer (the daemon
-- shares the caller's network namespace here): where no client file can
-- be made, or none that stays the caller's, the socket takes an address
-- of the kernel's choosing, which needs no file.
-- Under qemu-user, which carries no socket diagnostics, the check cannot
-- be made: the call gives the message instead, as on a kernel without
-- them.
for _, fault in ipairs(cases.client_directory_faults) do
  for i, how in ipairs(ASK_NAMES) do
    check("with " .. fault[1] .. " " .. how .. " still gets the daemon's answer", "stand-in", function(env)
      env.stand_in.start(DIR .. "/wlan0", "--report")
      fault[2]()
      local ok, fields, message = pcall(asks(env)[i][2], "wlan0")
      fault[3]()
      assert(ok, tostring(fields))
      if env.emulator ~= "" then
        expect({nil, FAILURE}, {fields, message}, "emulated")
      else
        expect({"6", "abstract"}, {fields.request_length, fields.client_type})
      end
    end)
  end
end

units("#exchange")
check("answers 16 processes calling at once", "stand-in", function(env)
  local daemon = answering(env, DIR .. "/wlan0", "wpa_state=COMPLETED\n")
  local script = "package.cpath = " .. string.format("%q", env.build_dir .. "/?.so;") .. " .. package.cpath " ..
    "local f = require('supstat').status('wlan0') print(f and f.wpa_state)"
  local command = {}
  for i = 1, 16 do
    command[i] = string.format("%s %s -e %s &", env.emulator, env.stand_in.quote(env.lua), env.stand_in.quote(script))
  end
  local processes = assert(io.popen(table.concat(command, " ") .. " wait"))
  local output = processes:read("*a")
  processes:close()
  expect(16, env.stand_in.stop(daemon), "requests")
  expect(string.rep("COMPLETED\n", 16), output, "answers")
end)

check("a query given up by close() releases the socket and the file, twice as once", "stand-in", function(env)
  answering(env, DIR .. "/wlan0", "a=1\n", "--delay", "200")
  local descriptors = env.open_descriptors()
  local q = assert(env.supstat.query("wlan0"))
  expect(1, #env.tmp_entries(), "client files")
  q:close()
  expect({}, env.tmp_entries(), "files")
  expect(descriptors, env.open_descriptors(), "descriptors")
  q:close()
  expect({2, nil, "closed"}, {select("#", q:result()), q:result()}, "result after close")
  expect({1, nil}, {select("#", q:fd()), q:fd()}, "fd after close")
  expect(true, q:timeout() == 0, "timeout 0 after close")
end)

check("a query given up by the collector releases the socket and the file", "stand-in", function(env)
  answering(env, DIR .. "/wlan0", "a=1\n", "--delay", "200")
  local descriptors = env.open_descriptors()
  -- Held until it is dropped for the collector.
  local q = assert(env.supstat.query("wlan0")) -- luacheck: ignore 231
  expect(1, #env.tmp_entries(), "client files")
  q = nil
  collectgarbage()
  collectgarbage()
  expect({}, env.tmp_entries(), "files")
  expect(descriptors, env.open_descriptors(), "descriptors")
end)

if _VERSION == "Lua 5.4" then
  check("a query in a <close> variable is released at the end of its scope", "stand-in", function(env)
    answering(env, DIR .. "/wlan0", "a=1\n", "--delay", "200")
    local scope = assert(load([[
      local supstat, tmp_entries = ...
      do
        local q <close> = assert(supstat.query("wlan0"))
        assert(#tmp_entries() == 1, "no client file")
      end
      return tmp_entries()
    ]]))
    expect({}, scope(env.supstat, env.tmp_entries), "files after the scope")
    local early = assert(load([[
      local supstat, wait_query = ...
      local q <close> = assert(supstat.query("wlan0"))
      return (wait_query(q))
    ]]))
    expect({a = "1"}, early(env.supstat, env.wait_query), "answered inside the scope")
  end)
end

units("#daemons #decoding")
-- The questions beside status(): each asked through its function and
-- through query(ifname, what).
local hex = require("stand_in").hex

for _, question in ipairs(cases.questions) do
  local what, request, refusal = question.name, question.request, question.refusal
  local daemon = cases.daemons[question.daemon]
  local dir, failure = daemon.directory, daemon.connect_failure
  for way = 1, 2 do
    local function ask(env, ifname) return ways(env, what)[way][2](ifname) end
    local how = way == 1 and what .. "()" or "query(ifname, \"" .. what .. "\")"
    check(how .. " decodes its daemon's answer", "stand-in", function(env)
      answering(env, dir .. "/ap0", question.answer)
      expect({question.decoded}, {ask(env, "ap0")})
    end)
  end
  -- The lists asked in parts have checks of their own.
  for way = 1, question.parts and 0 or 2 do
    local function ask(env, ifname) return ways(env, what)[way][2](ifname) end
    local how = way == 1 and what .. "()" or "query(ifname, \"" .. what .. "\")"
    check(how .. " sends exactly " .. request .. " to " .. dir .. "/IFNAME", "stand-in", function(env)
      local stand_in = env.stand_in.start(dir .. "/ap0", "--report", "--log", "/run/supstat-request.log")
      local report = ask(env, "ap0")
      expect(1, env.stand_in.stop(stand_in), "requests")
      local file = assert(io.open("/run/supstat-request.log"))
      local logged = file:read("*l")
      file:close()
      os.remove("/run/supstat-request.log")
      expect(hex(request), logged, "the request")
      if not question.rows then
        expect({hex(request), tostring(#request), "socket"}, {report.request_hex, report.request_length,
          report.client_type})
      end
    end)
    for _, word in ipairs({"FAIL", "UNKNOWN COMMAND"}) do
      check(how .. " gives " .. refusal .. " for the refusal " .. word, "stand-in", function(env)
        answering(env, dir .. "/ap0", word .. "\n")
        if refusal == "the word" then
          expect({nil, word}, {ask(env, "ap0")})
        else
          expect({{}}, {ask(env, "ap0")})
        end
      end)
    end
    check(how .. " gives nil and its message where no daemon can be reached", "stand-in", function(env)
      if not daemon.per_interface_directory then
        -- A daemon without the DIR-IFNAME/IFNAME form is not looked for there.
        answering(env, dir .. "-ap0/ap0", "state=ENABLED\n")
      end
      expect({nil, failure}, {ask(env, "ap0")})
    end)
    check(how .. " gives the empty table and 'no answer' at the second from a silent daemon #realtime",
        "stand-in", function(env)
      env.stand_in.start(dir .. "/ap0")
      local start, wall_start = env.now(), env.wall_now()
      local results = {ask(env, "ap0")}
      local took, wall = env.now() - start, env.wall_now() - wall_start
      expect({{}, "no answer"}, results)
      assert_within(env, took, cases.LIMIT, wall)
    end)
  end
end

for _, what in ipairs({"signal", "ap_status", "ap_stations"}) do
  check(what .. "() refuses a name no interface can have, before any socket", "stand-in", function(env)
    local daemon = env.stand_in.start(cases.HOSTAPD_DIR .. "/../evil", "--report")
    local descriptors = env.open_descriptors()
    local supstat = env.supstat
    local ok, message = pcall(function()
      local result
      if what == "signal" then result = supstat.signal("../evil")
      elseif what == "ap_status" then result = supstat.ap_status("../evil")
      else result = supstat.ap_stations("../evil") end
      return result
    end)
    expect(false, ok, "raised")
    assert(message:find("bad argument #1 to '" .. what .. "' (invalid interface name)", 1, true), message)
    expect(descriptors, env.open_descriptors(), "descriptors")
    expect(0, env.stand_in.stop(daemon), "requests")
  end)
end

units("#binding")
-- A web handler calls them through pcall: the error names the function
-- even so, on every interpreter (LuaJIT finds no name there by itself).
check("the argument errors name the module's function when it is called through pcall", "stand-in", function(env)
  local supstat = env.supstat
  local rows = {{"status", {"a/b"}, "#1 to 'status' (invalid interface name)"},
    {"ap_stations", {"../x"}, "#1 to 'ap_stations' (invalid interface name)"},
    {"query", {"wlan0", "SET"}, "#2 to 'query' (unknown question)"},
    {"query", {{}}, "#1 to 'query' (string expected, got table)"},
    {"monitor", {""}, "#1 to 'monitor' (invalid interface name)"},
    {"ap_monitor", {nil}, "#1 to 'ap_monitor' (string expected, got no value)"}}
  for _, row in ipairs(rows) do
    local ok, message = pcall(supstat[row[1]], (table.unpack or unpack)(row[2]))
    expect(false, ok, row[1])
    assert(message:find("bad argument " .. row[3], 1, true), message)
  end
  -- What each question's answer is, as its row says.
  local shapes = {}
  for _, name in ipairs(supstat.questions) do shapes[name] = supstat.shapes[name] end
  expect("fields", shapes.status, "status")
  expect("rows", shapes.networks, "networks")
  expect("entries", shapes.ap_stations, "ap_stations")
  expect("entries", shapes.scan_results, "scan_results")
end)

check("query() raises the argument error for a question it does not know, before any socket", "stand-in",
    function(env)
  local daemon = env.stand_in.start(DIR .. "/wlan0", "--report")
  local supstat = env.supstat
  for _, what in ipairs({"SET", "STATUS", "STA-FIRST", "ping", "status ", 1, "scan", "SCAN"}) do
    local ok, message = pcall(function()
      local q = supstat.query("wlan0", what)
      return q
    end)
    expect(false, ok, tostring(what))
    assert(message:find("bad argument #2 to 'query'", 1, true), message)
  end
  expect({}, env.tmp_entries(), "files")
  expect(0, env.stand_in.stop(daemon), "requests")
end)

units("#exchange #daemons")
-- The requests the stand-in logged (--log), as text.
local function logged(path)
  local file = assert(io.open(path))
  local lines = {}
  for line in file:lines() do
    lines[#lines + 1] = (line:gsub("%x%x", function(pair) return string.char(tonumber(pair, 16)) end))
  end
  file:close()
  return lines
end

-- The one action, scan(): apart from the questions, one request.
check("scan() sends exactly SCAN, once: true for OK, nil and the daemon's word for a refusal", "stand-in",
    function(env)
  local supstat = env.supstat
  for _, case in ipairs({{"OK\n", {true}}, {"FAIL-BUSY\n", {nil, "FAIL-BUSY"}}, {"UNKNOWN COMMAND\n",
      {nil, "UNKNOWN COMMAND"}}, {"OK", {true}}, {"\n", {nil, "FAIL"}}}) do
    local daemon = answering(env, DIR .. "/wlan0", case[1], "--log", "/run/supstat-scan.log")
    expect(case[2], {supstat.scan("wlan0")}, case[1])
    expect(1, env.stand_in.stop(daemon), "requests")
    expect({"SCAN"}, logged("/run/supstat-scan.log"), "the request")
    os.remove("/run/supstat-scan.log")
  end
  expect(nil, supstat.shapes.scan, "a shape for scan")
  for _, name in ipairs(supstat.questions) do expect(false, name == "scan", "scan among the questions") end
  expect(nil, supstat.questions.scan, "scan's daemon among the questions'")
end)

check("scan() gives nil and 'no answer' at the second, nil and the message without a daemon #realtime", "stand-in",
    function(env)
  expect({nil, FAILURE}, {env.supstat.scan("wlan0")}, "without a daemon")
  env.stand_in.start(DIR .. "/wlan0")
  local start, wall_start = env.now(), env.wall_now()
  local results = {env.supstat.scan("wlan0")}
  local took, wall = env.now() - start, env.wall_now() - wall_start
  expect({nil, "no answer"}, results)
  assert_within(env, took, cases.LIMIT, wall)
  expect({}, env.tmp_entries(), "files")
end)

units("#list")
units("#exchange #client")
-- A wpa_supplicant whose send of a reply fails closes its socket and binds
-- a new one at its path: what was queued on the old one is lost.
for way = 1, 2 do
  local how = ways({}, "status")[way][1]
  check(how .. " asks once more, within its second, a daemon that replaced its socket", "stand-in", function(env)
    local log = "/run/supstat-replaced.log"
    local daemon = env.stand_in.start(DIR .. "/wlan0", "--answer", env.stand_in.reply_file("wpa_state=COMPLETED\n"),
      "--replace-after", "1", "--log", log)
    local queued = env.queued or cases.queued
    local daemon_queued = queued(daemon.pid)
    local start = env.now()
    local fields, word = ways(env, "status")[way][2]("wlan0")
    local took = env.now() - start - (queued(daemon.pid) - daemon_queued)
    env.stand_in.stop(daemon)
    local requests = logged(log)
    os.remove(log)
    expect({{wpa_state = "COMPLETED"}}, {fields, word})
    expect({"STATUS", "STATUS"}, requests, "requests")
    assert(took < 0.5 * cases.LIMIT, "took " .. took .. " s")
  end)
end

units("#list")
local function station_requests(count)
  local requests = {"STA-FIRST"}
  for i = 0, count - 1 do requests[#requests + 1] = "STA-NEXT " .. (cases.station(i)) end
  return requests
end

for way = 1, 2 do
  local function list(env, ifname) return ways(env, "ap_stations")[way][2](ifname) end
  local how = ways({}, "ap_stations")[way][1]
  for _, case in ipairs({
    {"200 stations", {"--stations", "200"}, 200, 200},
    {"none", {"--stations", "0"}, 0, 0},
    {"a station whose reply does not begin with an address, the list up to it", {"--stations", "20",
      "--bad-station", "5"}, 5, 5},
  }) do
    check(how .. " lists " .. case[1] .. ", one request a station, within the second", "stand-in", function(env)
      local options = {(table.unpack or unpack)(case[2])}
      options[#options + 1] = "--log"
      options[#options + 1] = "/run/supstat-stations.log"
      local daemon = env.stand_in.start(cases.HOSTAPD_DIR .. "/ap0", (table.unpack or unpack)(options))
      local queued = env.queued or cases.queued
      local daemon_queued = queued(daemon.pid)
      local start, wall_start = env.now(), env.wall_now()
      local stations, word = list(env, "ap0")
      -- The call's own time, less what the daemon waited for a processor:
      -- its answers were late by the machine's doing.
      local own = env.now() - start
      local daemon_waited = queued(daemon.pid) - daemon_queued
      local took = own - daemon_waited
      local wall = env.wall_now() - wall_start
      env.stand_in.stop(daemon)
      local requests = logged("/run/supstat-stations.log")
      os.remove("/run/supstat-stations.log")
      if word == "no answer" and case[4] > 0 then
        -- The list's second is wall time: on a machine too busy to run the
        -- daemon 200 times in it, the module gives up at its second, as
        -- it must, having asked only for the next station each time.
        -- That much of the second went in waiting for a processor, the
        -- caller's and the daemon's; on a machine that runs both at once
        -- the list fits.
        expect({}, stations)
        assert(wall >= cases.window(cases.LIMIT), "gave up after " .. wall .. " s")
        local waited = wall - own + daemon_waited
        assert(waited >= 0.1 * cases.LIMIT, string.format("gave up at its second with %.3f s of it waiting for a "
          .. "processor: the list did not fit by the module's doing", waited))
        expect({(table.unpack or unpack)(station_requests(case[4]), 1, #requests)}, requests, "requests")
        return
      end
      local expected = {}
      for i = 0, case[3] - 1 do
        local address, fields = cases.station(i)
        expected[address] = fields
      end
      expect(expected, stations)
      expect(station_requests(case[4]), requests, "requests")
      assert(took < 0.5 * cases.LIMIT, "took " .. took .. " s")
    end)
  end

  check(how .. " gives the empty table and 'no answer' at the second when the daemon stops answering in the list"
      .. " #realtime",
      "stand-in",
      function(env)
    env.stand_in.start(cases.HOSTAPD_DIR .. "/ap0", "--stations", "200", "--answer-only", "50")
    local start, wall_start = env.now(), env.wall_now()
    local results = {list(env, "ap0")}
    local took, wall = env.now() - start, env.wall_now() - wall_start
    expect({{}, "no answer"}, results)
    assert_within(env, took, cases.LIMIT, wall)
  end)

  for _, case in ipairs({{"FAIL", {{}}}, {"UNKNOWN COMMAND", {nil, "UNKNOWN COMMAND"}}}) do
    check(how .. " gives " .. (case[2][1] and "the empty table" or "nil and the word") .. " when STA-FIRST is answered "
        .. case[1], "stand-in", function(env)
      answering(env, cases.HOSTAPD_DIR .. "/ap0", case[1] .. "\n")
      expect(case[2], {list(env, "ap0")})
    end)
  end
end

units("#list")
-- wpa_supplicant's table of networks in range, one BSS at a time.
for way = 1, 2 do
  local function scan(env, ifname) return ways(env, "scan_results")[way][2](ifname) end
  local how = ways({}, "scan_results")[way][1]
  for _, case in ipairs({
    {"60 networks, some replies' worth, their ids not consecutive", {"--bss", "60"}, 60, 60},
    {"none", {"--bss", "0"}, 0, 0},
    {"a network whose id is no number, the list up to it", {"--bss", "20", "--bad-bss", "5"}, 5, 5},
  }) do
    check(how .. " lists " .. case[1] .. ", one request a network, within the second", "stand-in", function(env)
      local options = {(table.unpack or unpack)(case[2])}
      options[#options + 1] = "--log"
      options[#options + 1] = "/run/supstat-bss.log"
      local daemon = env.stand_in.start(DIR .. "/wlan0", (table.unpack or unpack)(options))
      local start = env.now()
      local results = {scan(env, "wlan0")}
      local took = env.now() - start
      env.stand_in.stop(daemon)
      local expected, requests = {}, {"BSS FIRST"}
      for i = 0, case[3] - 1 do
        local bssid, fields = cases.network(i)
        expected[bssid] = fields
        requests[#requests + 1] = "BSS NEXT-" .. fields.id
      end
      if case[4] < case[3] then requests[#requests] = nil end
      expect({expected}, results)
      expect(requests, logged("/run/supstat-bss.log"), "requests")
      os.remove("/run/supstat-bss.log")
      assert(took < 0.5 * cases.LIMIT, "took " .. took .. " s")
    end)
  end

  check(how .. " gives the empty table and 'no answer' at the second when the daemon stops answering in the list"
      .. " #realtime",
      "stand-in", function(env)
    env.stand_in.start(DIR .. "/wlan0", "--bss", "60", "--answer-only", "10")
    local start, wall_start = env.now(), env.wall_now()
    local results = {scan(env, "wlan0")}
    local took, wall = env.now() - start, env.wall_now() - wall_start
    expect({{}, "no answer"}, results)
    assert_within(env, took, cases.LIMIT, wall)
  end)

  check(how .. " gives nil and the word for a refusal, nil and the message without a daemon", "stand-in",
      function(env)
    expect({nil, cases.FAILURE}, {scan(env, "wlan0")})
    answering(env, DIR .. "/wlan0", "UNKNOWN COMMAND\n")
    expect({nil, "UNKNOWN COMMAND"}, {scan(env, "wlan0")})
  end)
end

units("#decoding #list")
-- The rows of LIST_NETWORKS: each line under the header, its columns by
-- name, an empty or missing column an empty string.
local HEADER = "network id / ssid / bssid / flags\n"
for way = 1, 2 do
  for _, case in ipairs({
    {"a header alone: no networks", HEADER, {}},
    {"two networks, one without a bssid, one current", HEADER .. "0\thome\tany\t[CURRENT]\n1\tcafe\t\t[DISABLED]\n",
      {{id = "0", ssid = "home", bssid = "any", flags = "[CURRENT]"},
       {id = "1", ssid = "cafe", bssid = "", flags = "[DISABLED]"}}},
    {"a row short of columns, a last line without its line feed", HEADER .. "7\tx\n8\ty\tany\t",
      {{id = "7", ssid = "x", bssid = "", flags = ""}}},
    {"columns past the last left out", HEADER .. "2\ta\tb\tc\td\n", {{id = "2", ssid = "a", bssid = "b", flags = "c"}}},
  }) do
    check(ways({}, "networks")[way][1] .. " decodes " .. case[1], "stand-in", function(env)
      answering(env, DIR .. "/wlan0", case[2])
      expect({case[3]}, {ways(env, "networks")[way][2]("wlan0")})
    end)
  end
end

units("#exchange #decoding")
-- Against the real hostapd and wpa_supplicant: what their own tools say.
local function tool_fields(command)
  local run_tool = assert(io.popen(command))
  local text = run_tool:read("*a")
  run_tool:close()
  return text
end

-- What counts while the station is attached, and so moves between calls.
local function without_counters(fields)
  local kept = {}
  for name, value in pairs(fields) do
    if not (name:match("Frames") or name:match("Time") or name:match("_time") or name:match("bytes")
        or name:match("packets") or name:match("Responses") or name:match("Challenges")
        or name:match("ToSupplicant")) then
      kept[name] = value
    end
  end
  return kept
end

for way = 1, 2 do
  check(ways({}, "ap_status")[way][1] .. " gives exactly the fields hostapd_cli status prints", "real peers",
      function(env)
    local reference = cases.fields_of(tool_fields("hostapd_cli -p " .. cases.HOSTAPD_DIR .. " -i " .. env.ap
      .. " status"))
    expect("ENABLED", reference.state, "hostapd_cli's state")
    expect(reference, ways(env, "ap_status")[way][2](env.ap))
  end)

  check(ways({}, "ap_stations")[way][1] .. " lists the supplicant with the fields hostapd_cli all_sta prints",
      "real peers", function(env)
    local address = tool_fields("ip -o link show " .. env.peer):match("link/ether (%x%x:%x%x:%x%x:%x%x:%x%x:%x%x)")
    local text = tool_fields("hostapd_cli -p " .. cases.HOSTAPD_DIR .. " -i " .. env.ap .. " all_sta")
    assert(text:find(address .. "\n", 1, true) == 1, "hostapd_cli all_sta: " .. text)
    local reference = cases.fields_of(text:sub(#address + 2))
    local stations = ways(env, "ap_stations")[way][2](env.ap)
    local keys = {}
    for key in pairs(stations) do keys[#keys + 1] = key end
    expect({address}, keys, "stations")
    expect(without_counters(reference), without_counters(stations[address]), "fields")
    local names, reference_names = {}, {}
    for name in pairs(stations[address]) do names[name] = true end
    for name in pairs(reference) do reference_names[name] = true end
    expect(reference_names, names, "field names")
  end)

  check(ways({}, "scan_results")[way][1] .. " gives the empty table from wpa_supplicant on the wired driver",
      "real peers", function(env)
    expect("", tool_fields("wpa_cli -i " .. env.peer .. " bss 0"), "wpa_cli bss 0")
    expect({{}}, {ways(env, "scan_results")[way][2](env.peer)})
  end)

  check(ways({}, "networks")[way][1] .. " gives the networks wpa_cli list_networks prints", "real peers",
      function(env)
    local text = tool_fields("wpa_cli -i " .. env.peer .. " list_networks")
    local reference = {}
    for line in text:gmatch("([^\n]*)\n") do
      local id, ssid, bssid, flags = line:match("^(%d+)\t([^\t]*)\t([^\t]*)\t?(.*)$")
      if id then reference[#reference + 1] = {id = id, ssid = ssid, bssid = bssid, flags = flags} end
    end
    expect(1, #reference, "wpa_cli's networks")
    expect(reference, ways(env, "networks")[way][2](env.peer))
  end)

  -- hostapd's MIB of a wired authenticator without RADIUS is empty: an
  -- answer without fields, never silence.
  for _, case in ipairs({
    {"mib", "wpa_cli -i PEER mib"},
    {"ap_config", "hostapd_cli -p " .. cases.HOSTAPD_DIR .. " -i AP get_config"},
    {"ap_mib", "hostapd_cli -p " .. cases.HOSTAPD_DIR .. " -i AP mib", "may be empty"},
  }) do
    check(ways({}, case[1])[way][1] .. " gives exactly the fields " .. case[2]:match("^(%S+)") .. " prints",
        "real peers",
        function(env)
      local ifname = env.supstat.questions[case[1]] == "hostapd" and env.ap or env.peer
      local command = case[2]:gsub("PEER", env.peer):gsub("AP", env.ap)
      local reference = cases.fields_of(tool_fields(command))
      assert(next(reference) or case[3], command .. " printed no fields")
      local results = {ways(env, case[1])[way][2](ifname)}
      expect(1, #results, "results")
      expect(without_counters(reference), without_counters(results[1]))
    end)
  end

  check(ways({}, "signal")[way][1] .. " gives nil and FAIL from wpa_supplicant on the wired driver", "real peers",
      function(env)
    expect({nil, "FAIL"}, {ways(env, "signal")[way][2](env.peer)})
  end)

  for _, what in ipairs({"ap_status", "ap_stations"}) do
    check(ways({}, what)[way][1] .. " gives nil and the message where no hostapd runs the interface", "real peers",
        function(env)
      expect({nil, cases.HOSTAPD_FAILURE}, {ways(env, what)[way][2]("auth9")})
    end)
    check(ways({}, what)[way][1] .. " gives the empty table and 'no answer' at the second from a stopped hostapd",
        "real peers",
        function(env)
      os.execute("kill -STOP " .. env.ap_pid)
      local start, wall_start = env.now(), env.wall_now()
      local ok, results = pcall(function() return {ways(env, what)[way][2](env.ap)} end)
      local took, wall = env.now() - start, env.wall_now() - wall_start
      os.execute("kill -CONT " .. env.ap_pid)
      assert(ok, results)
      expect({{}, "no answer"}, results)
      assert_within(env, took, cases.LIMIT, wall)
    end)
  end
end

check("interfaces() lists the fixture's hostapd interfaces and its wpa_supplicant", "real peers", function(env)
  local found = env.supstat.interfaces()
  expect({"auth0", "auth1", "auth2", "auth3"}, found.hostapd, "hostapd's")
  local listed = false
  for _, name in ipairs(found.wpa_supplicant) do listed = listed or name == env.peer end
  expect(true, listed, env.peer .. " among wpa_supplicant's")
end)

units("#attachment")
-- A monitor on this machine's C library and byte order: each event with
-- its level as it comes, the daemon replaced by a new socket at its path
-- (told and attached again on the same descriptor), close() and the
-- collector leaving nothing.
check("a monitor hears each event, follows its daemon's replacement on one descriptor, and leaves nothing #realtime",
  "stand-in", function(env)
    local path = DIR .. "/wlan0"
    local daemon = env.stand_in.start(path, "--monitor", "--every", "100")
    local m = assert(env.supstat.monitor("wlan0"))
    local fd = m:fd()
    local function next_text(seconds)
      local text, level = m:wait(seconds)
      return text and ((level and level .. " " or "") .. text:gsub(" %d+$", "")) or "nothing"
    end
    expect("3 TICK", next_text(1), "the first event")
    expect("3 TICK", next_text(1), "the second event")
    env.stand_in.stop(daemon)
    daemon = env.stand_in.start(path, "--monitor", "--every", "100")
    local start = env.now()
    -- A tick the old daemon sent before it stopped may come first.
    local text = next_text(3)
    if text == "3 TICK" then text = next_text(3) end
    expect("MONITOR-DETACHED", text, "once its daemon is gone")
    expect(true, env.now() - start < 2.1, "noticed within 2 s")
    expect("MONITOR-ATTACHED", next_text(1.2), "then")
    expect("3 TICK", next_text(1), "the new daemon's event")
    expect(fd, m:fd(), "the descriptor")
    m:close()
    expect({nil, "closed"}, {m:read()}, "read() once closed")
    expect({}, env.tmp_entries(), "files under /tmp")
    local dropped = assert(env.supstat.monitor("wlan0"))
    expect("number", type(dropped:fd()), "a second monitor's descriptor")
    dropped = nil -- luacheck: ignore 311 (dropped for the collector, as the check says)
    collectgarbage()
    collectgarbage()
    expect({}, env.tmp_entries(), "files under /tmp after the collector")
    env.stand_in.stop(daemon)
    expect(0, daemon.attached, "monitors still attached")
  end)

return checks
