-- Every check of behaviours.lua, run without busted or luaposix: for
-- interpreters that have neither (lua5.4 on Debian, or a foreign-
-- architecture lua5.1 under qemu-user). Plain Lua, 5.1 to 5.4.
--
-- Run through fixtures/run-isolated, with SUPSTAT_BUILD_DIR (where supstat.so
-- and stand_in_daemon are) and optionally SUPSTAT_EMULATOR, a command that runs
-- the build's programs (qemu-aarch64 -L SYSROOT, say).
assert(os.getenv("SUPSTAT_ISOLATED") == "1",
  "run through fixtures/run-isolated: it creates daemon sockets under /run")
local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
package.cpath = build_dir .. "/?.so;" .. package.cpath
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/fixtures/?.lua;" .. package.path

local cases = require "cases"
local checks = require "behaviours"
local stand_in = require "stand_in"

-- Seconds since boot, to a hundredth: a clock that needs no C module.
local function uptime()
  local file = assert(io.open("/proc/uptime"))
  local seconds = file:read("*n")
  file:close()
  return seconds
end

local function listing(command)
  local names = {}
  local run = assert(io.popen(command))
  for name in run:lines() do names[#names + 1] = name end
  run:close()
  table.sort(names)
  return names
end

local pid
do
  local file = assert(io.open("/proc/self/stat"))
  pid = file:read("*n")
  file:close()
end

local env = checks.environment({
  now = uptime,
  resolution = 0.01,
  -- Without a poller: result() asked again and again.
  wait_query = function(q)
    local fields, closed = q:result()
    while not (fields or closed) do fields, closed = q:result() end
    return fields, closed
  end,
  tmp_entries = function() return listing("ls -A /tmp") end,
  -- The sockets only: the pipes that popen makes (the listing's own among
  -- them) are closed by the C library in its own time, and the module
  -- opens nothing else.
  open_descriptors = function()
    return #listing("ls -l /proc/" .. pid .. "/fd | grep 'socket:'")
  end,
  -- The interpreter that runs this file, for the processes it starts.
  lua = os.getenv("SUPSTAT_LUA") or arg[-1],
})

-- Each check from a clean slate: no daemon, no daemon directory, nothing
-- under /tmp; one that leaves a file there fails.
local function clean_up()
  stand_in.stop_all()
  os.execute("rm -rf /tmp/* /tmp/.[!.]* " .. cases.DAEMON_DIR .. " " .. cases.DAEMON_DIR .. "-*")
end

local passed, failed = 0, 0
-- The real peers' checks first, before the clean-ups remove the daemon
-- directories.
for _, needs in ipairs({"real peers", "stand-in"}) do
  for _, shared in ipairs(checks) do
    if shared[2] == needs and (needs ~= "real peers" or env.peer) then
      local ok, message = pcall(shared[3], env)
      if ok and #env.tmp_entries() > 0 then
        ok, message = false, "left under /tmp: " .. table.concat(env.tmp_entries(), " ")
      end
      if ok then
        passed = passed + 1
        print("ok - " .. shared[1])
      else
        failed = failed + 1
        print("not ok - " .. shared[1] .. ": " .. tostring(message))
      end
      if needs == "stand-in" then clean_up() end
    end
  end
end

print(string.format("%s: %d passed, %d failed", _VERSION, passed, failed))
os.exit(failed == 0 and 0 or 1)
