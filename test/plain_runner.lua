-- The case tables of cases.lua, and the module's main paths, run without
-- busted or luaposix: for interpreters that have neither (lua5.4 on
-- Debian, or a foreign-architecture lua5.1 under qemu-user). Plain Lua,
-- 5.1 to 5.4; the stand-in daemon is started through the shell.
--
-- Run through fixtures/run-isolated, with SUPSTAT_BUILD_DIR (where supstat.so
-- and stand_in_daemon are) and optionally SUPSTAT_EMULATOR, a command that runs
-- the build's programs (qemu-aarch64 -L SYSROOT, say).
assert(os.getenv("SUPSTAT_ISOLATED") == "1",
  "run through fixtures/run-isolated: it creates daemon sockets under /run")
local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
local emulator = os.getenv("SUPSTAT_EMULATOR") or ""
package.cpath = build_dir .. "/?.so;" .. package.cpath

local supstat = require "supstat"

local cases = require "cases"
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/fixtures/?.lua;" .. package.path
local stand_in = require "stand_in_plain"
-- The interpreter that runs this file, for the processes it starts.
local lua = os.getenv("SUPSTAT_LUA") or arg[-1]
local DAEMON_DIR = cases.DAEMON_DIR
local FAILURE = cases.FAILURE

local shell_quote = stand_in.quote

-- Seconds since boot, to a hundredth: a clock that needs no C module.
local function uptime()
  local file = assert(io.open("/proc/uptime"))
  local seconds = file:read("*n")
  file:close()
  return seconds
end

local function tmp_entries()
  local listing = assert(io.popen("ls -A /tmp"))
  local names = listing:read("*a")
  listing:close()
  return names
end

local start_daemon, stop_daemon = stand_in.start, stand_in.stop

-- A query waited for without a poller: result() asked again and again,
-- until the table, or nil and "closed".
local function wait_query(q)
  local fields, closed = q:result()
  while not (fields or closed) do fields, closed = q:result() end
  return fields, closed
end

local passed, failed = 0, 0
local function check(name, f)
  local ok, message = pcall(f)
  if ok and tmp_entries() ~= "" then ok, message = false, "left under /tmp: " .. tmp_entries() end
  if ok then
    passed = passed + 1
    print("ok - " .. name)
  else
    failed = failed + 1
    print("not ok - " .. name .. ": " .. tostring(message))
    os.execute("rm -rf /tmp/* " .. DAEMON_DIR .. " " .. DAEMON_DIR .. "-*")
  end
end

local expect = cases.expect

-- The checks the busted specs run too. The real peers' first, before the
-- stand-in's clean-ups remove the daemon directories.
local peer = os.getenv("SUPSTAT_PEER_IFNAME")
local env = {
  start_reporting = function(path)
    local daemon = start_daemon(path, "report")
    return function() return stop_daemon(daemon) end
  end,
  wpa_cli = function(ifname)
    local run = assert(io.popen("wpa_cli -i " .. ifname .. " status"))
    local text = run:read("*a")
    run:close()
    return text
  end,
}
for _, needs in ipairs({"real peers", "stand-in"}) do
  for _, shared in ipairs(cases.shared_checks) do
    if shared[2] == needs and (needs ~= "real peers" or peer) then
      check(shared[1], function() shared[3](supstat, env, peer) end)
    end
  end
end

for _, case in ipairs(cases.replies) do
  check("decodes " .. case[1], function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", case[2])
    local results = {n = 0}
    local function keep(...) results = {n = select("#", ...), ...} end
    keep(supstat.status("wlan0"))
    local requests = stop_daemon(daemon)
    expect(1, results.n, "results")
    expect(case[3], results[1], "fields")
    expect(1, requests, "requests")
  end)
end

for _, case in ipairs(cases.daemon_paths) do
  check("reaches the daemon socket at " .. case[1], function()
    local daemons = {}
    for i, daemon in ipairs(case[2]) do daemons[i] = start_daemon(daemon[1], daemon[2]) end
    local fields = supstat.status(case[3])
    for _, daemon in ipairs(daemons) do stop_daemon(daemon) end
    expect(case[4], fields)
  end)
end

local make = {
  directory = function() os.execute("mkdir -p " .. DAEMON_DIR) end,
  file = function() os.execute("mkdir -p " .. DAEMON_DIR .. " && : > " .. DAEMON_DIR .. "/wlan0") end,
  stale = function()
    local daemon = start_daemon(DAEMON_DIR .. "-wlan0/wlan0")
    os.execute("kill -KILL " .. daemon.pid)
    daemon.pipe:read("*a")
    daemon.pipe:close()
  end,
}
for _, case in ipairs(cases.unreachable) do
  check("gives nil and the message with " .. case[1], function()
    if case[2] then make[case[2]]() end
    local fields, message = supstat.status("wlan0")
    os.execute("rm -rf " .. DAEMON_DIR .. " " .. DAEMON_DIR .. "-*")
    expect(nil, fields)
    expect(FAILURE, message, "message")
  end)
end

-- Timed with uptime, which has hundredths.
for _, case in ipairs(cases.timing) do
  check("takes its time with " .. case.name, function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", case.answer, nil, case.options)
    if case.stopped then os.execute("kill -STOP " .. daemon.pid) end
    local start = uptime()
    local fields = supstat.status("wlan0")
    local took = uptime() - start
    stop_daemon(daemon)
    expect(case.fields, fields)
    local low, high = cases.window(case.seconds)
    assert(took >= low - 0.01 and took <= high + 0.01, "took " .. took .. " s")
  end)
end

check("goes on without a client file when /tmp is read-only", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "report")
  assert(os.execute("mount -o remount,ro /tmp"))
  local ok, report = pcall(supstat.status, "wlan0")
  local q = ok and supstat.query("wlan0")
  local queried = q and wait_query(q)
  os.execute("mount -o remount,rw /tmp")
  stop_daemon(daemon)
  assert(ok, report)
  expect({"6", "abstract"}, {report.request_length, report.client_type}, "status()")
  expect({"6", "abstract"}, {queried.request_length, queried.client_type}, "a query")
end)

check("is answered by a daemon running as uid 101 in DIR-IFNAME", function()
  assert(os.execute("install -d -o 101 -g 101 -m 0750 " .. DAEMON_DIR .. "-wlan9"))
  local daemon = start_daemon(DAEMON_DIR .. "-wlan9/wlan9", "report",
    "setpriv --reuid=101 --regid=101 --clear-groups")
  local report = supstat.status("wlan9")
  stop_daemon(daemon)
  expect("6", report.request_length, "request length")
  expect("101", report.client_uid, "client file's owner")
end)

check("answers 16 processes calling at once", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "wpa_state=COMPLETED\n")
  local script = "package.cpath = '" .. build_dir .. "/?.so;' .. package.cpath " ..
    "local f = require('supstat').status('wlan0') print(f and f.wpa_state)"
  local command = {}
  for i = 1, 16 do
    command[i] = string.format("%s %s -e %s &", emulator, shell_quote(lua), shell_quote(script))
  end
  local run = assert(io.popen(table.concat(command, " ") .. " wait"))
  local output = run:read("*a")
  run:close()
  expect(16, stop_daemon(daemon), "requests")
  expect(string.rep("COMPLETED\n", 16), output, "answers")
end)

for _, case in ipairs(cases.timing) do
  check("a query takes its time with " .. case.name, function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", case.answer, nil, case.options)
    if case.stopped then os.execute("kill -STOP " .. daemon.pid) end
    local start = uptime()
    local q = assert(supstat.query("wlan0"))
    local fields = wait_query(q)
    local took = uptime() - start
    stop_daemon(daemon)
    expect(case.fields, fields)
    expect(fields, q:result(), "the same table again")
    local low, high = cases.window(case.seconds)
    assert(took >= low - 0.01 and took <= high + 0.01, "took " .. took .. " s")
  end)
end

check("a query is released by close(), twice as once, and by the collector", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "a=1\n", nil, {"--delay", "200"})
  local q = assert(supstat.query("wlan0"))
  assert(tmp_entries() ~= "", "no client file")
  q:close()
  expect("", tmp_entries(), "files")
  q:close()
  expect({nil, "closed"}, {q:result()}, "result after close")
  q = assert(supstat.query("wlan0"))
  q = nil
  collectgarbage()
  collectgarbage()
  expect("", tmp_entries(), "files")
  stop_daemon(daemon)
end)

if _VERSION == "Lua 5.4" then
  check("a query in a <close> variable is released at the end of its scope", function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "a=1\n", nil, {"--delay", "200"})
    local scope = assert(load([[
      local supstat, tmp_entries = ...
      do
        local q <close> = assert(supstat.query("wlan0"))
        assert(tmp_entries() ~= "", "no client file")
      end
      return tmp_entries()
    ]]))
    expect("", scope(supstat, tmp_entries), "files after the scope")
    local early = assert(load([[
      local supstat = ...
      local q <close> = assert(supstat.query("wlan0"))
      local fields = q:result()
      while not fields do fields = q:result() end
      return fields
    ]]))
    expect({a = "1"}, early(supstat), "answered inside the scope")
    stop_daemon(daemon)
  end)
end

for _, case in ipairs(cases.refused_names) do
  local name, reachable = case[1], case[2]
  check(string.format("refuses %q", name), function()
    local daemon = reachable and start_daemon(reachable, "name=x\n")
    local ok, message = pcall(function(...)
      local fields = supstat.status(...)
      return fields
    end, name)
    local requests = daemon and stop_daemon(daemon) or 0
    expect(false, ok, "raised")
    assert(message:find("bad argument #1 to 'status' (invalid interface name)", 1, true), message)
    expect(0, requests, "requests")
  end)
end

for _, name in ipairs(cases.accepted_names) do
  check(string.format("accepts %q", name), function()
    local daemon = start_daemon(DAEMON_DIR .. "/" .. name, "name=" .. name .. "\n")
    local fields = supstat.status(name)
    stop_daemon(daemon)
    expect({name = name}, fields)
  end)
end

print(string.format("%s: %d passed, %d failed", _VERSION, passed, failed))
os.exit(failed == 0 and 0 or 1)
