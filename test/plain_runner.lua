-- The case tables of cases.lua, and the module's main paths, run without
-- busted or luaposix: for interpreters that have neither (lua5.4 on
-- Debian, or a foreign-architecture lua5.1 under qemu-user). Plain Lua,
-- 5.1 to 5.4; the stand-in daemon is started through the shell.
--
-- Run through test/run-isolated, with SUPSTAT_BUILD_DIR (where supstat.so
-- and fake_daemon are) and optionally SUPSTAT_EMULATOR, a command that runs
-- the build's programs (qemu-aarch64 -L SYSROOT, say).
assert(os.getenv("SUPSTAT_ISOLATED") == "1",
  "run through test/run-isolated: it creates daemon sockets under /run")
local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
local emulator = os.getenv("SUPSTAT_EMULATOR") or ""
package.cpath = build_dir .. "/?.so;" .. package.cpath

local cases = require "cases"
local supstat = require "supstat"

local DAEMON_DIR = "/var/run/wpa_supplicant"
local FAILURE = "connect wpa_supplicant fail"
local REPLY_FILE = "/run/plain-runner-reply"

local function shell_quote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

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

-- The stand-in daemon at `path`, answering with `reply` (nil: never).
local function start_daemon(path, reply)
  local options = ""
  if reply then
    local file = assert(io.open(REPLY_FILE, "wb"))
    file:write(reply)
    file:close()
    options = " --answer @" .. REPLY_FILE
  end
  local pipe = assert(io.popen("echo $$; exec " .. emulator .. " " ..
    shell_quote(build_dir .. "/fake_daemon") .. " " .. shell_quote(path) .. options))
  local pid = pipe:read("*l")
  assert(pipe:read("*l") == "ready", "the stand-in daemon did not start at " .. path)
  return {pid = pid, pipe = pipe}
end

-- Stops it by its pid; returns how many requests it received.
local function stop_daemon(daemon)
  os.execute("kill " .. daemon.pid)
  local output = daemon.pipe:read("*a")
  daemon.pipe:close()
  os.remove(REPLY_FILE)
  os.execute("rm -rf " .. DAEMON_DIR .. " " .. DAEMON_DIR .. "-*")
  return tonumber(output:match("requests=(%d+)"))
end

local function describe(value)
  if type(value) ~= "table" then return tostring(value) end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys)
  local parts = {}
  for _, key in ipairs(keys) do parts[#parts + 1] = string.format("[%q]=%q", key, value[key]) end
  return "{" .. table.concat(parts, ", ") .. "}"
end

local function same(a, b)
  return describe(a) == describe(b)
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

local function expect(expected, actual, what)
  if not same(expected, actual) then
    error(string.format("%s: expected %s, got %s", what or "result", describe(expected), describe(actual)), 2)
  end
end

check("the module table holds status only, and no global is made", function()
  local keys = {}
  for key, value in pairs(supstat) do keys[#keys + 1] = key .. ":" .. type(value) end
  expect({"status:function"}, keys, "keys")
  expect(nil, rawget(_G, "supstat"), "global")
end)

for _, group in ipairs({cases.decoding, cases.hostile}) do
  for _, case in ipairs(group) do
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
end

check("reaches DIR-IFNAME/IFNAME when DIR/IFNAME does not exist", function()
  local daemon = start_daemon(DAEMON_DIR .. "-wlan0/wlan0", "where=second\n")
  local fields = supstat.status("wlan0")
  stop_daemon(daemon)
  expect({where = "second"}, fields)
end)

check("takes a number as its string form", function()
  local daemon = start_daemon(DAEMON_DIR .. "/0", "name=0\n")
  local fields = supstat.status(0)
  stop_daemon(daemon)
  expect({name = "0"}, fields)
end)

check("gives nil and the message when no daemon is there", function()
  local fields, message = supstat.status("wlan0")
  expect(nil, fields)
  expect(FAILURE, message, "message")
end)

check("gives the empty table after one second when the daemon is silent", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", nil)
  local start = uptime()
  local fields = supstat.status("wlan0")
  local took = uptime() - start
  stop_daemon(daemon)
  expect({}, fields)
  assert(took >= 0.89 and took <= 1.6, "took " .. took .. " s")
end)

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
