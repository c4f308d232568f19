-- Polls one interface's wpa_supplicant once a second and prints, with a
-- timestamp, each change of wpa_state and each poll that failed.
--
--   lua5.1 examples/watch.lua wlan0 [POLLS]
--
-- Runs until interrupted, or for POLLS polls. Run it as a user that may
-- reach the daemon's control socket (root, as a rule).
local supstat = require "supstat"

local ifname, polls = arg[1], tonumber(arg[2])
if not ifname then
  io.stderr:write("usage: lua5.1 examples/watch.lua IFNAME [POLLS]\n")
  os.exit(2)
end

-- luaposix sleeps without a process of its own; plain Lua has no sleep.
local has_posix, ptime = pcall(require, "posix.time")
local function sleep_one_second()
  if has_posix then
    ptime.nanosleep({tv_sec = 1, tv_nsec = 0})
  else
    os.execute("sleep 1")
  end
end

local function report(text)
  io.write(os.date("%Y-%m-%d %H:%M:%S"), " ", ifname, " ", text, "\n")
  io.flush()
end

local last_state
local poll = 0
while not polls or poll < polls do
  if poll > 0 then sleep_one_second() end
  poll = poll + 1
  local fields, message = supstat.status(ifname)
  if not fields then
    report("failed: " .. message)
    last_state = nil
  elseif not fields.wpa_state then
    report("failed: no answer within one second")
    last_state = nil
  elseif fields.wpa_state ~= last_state then
    report("wpa_state=" .. fields.wpa_state)
    last_state = fields.wpa_state
  end
end
