-- Watches one interface's wpa_supplicant and prints, with a timestamp,
-- each event the daemon sends as it comes, and after each one the fields
-- that tell how the link is, where they changed: for wireless networks
-- wpa_state, ssid and bssid, for wired 802.1X ports the port's state
-- (Supplicant PAE state, suppPortStatus, EAP state). The daemon's
-- restarts are followed by the monitor itself (MONITOR-DETACHED, then
-- MONITOR-ATTACHED); a daemon missing at the start is looked for each
-- second. A failure is printed once, however long it lasts, and so is
-- the recovery.
--
--   lua5.1 examples/watch.lua wlan0 [SECONDS]
--
-- Runs until interrupted (Ctrl-C ends it quietly, with status 0, within a
-- second; so does SIGTERM, a service manager's stop, where luaposix is
-- installed) or for SECONDS seconds, closing its monitor: it leaves
-- nothing behind. Run it as a user that may reach the daemon's control
-- socket (root, as a rule).
local supstat = require "supstat"

-- With luaposix, SIGINT and SIGTERM only ask the loop to end: it does
-- within the second it waits at most.
local stopping = false
local has_posix, signal = pcall(require, "posix.signal")
if has_posix then
  local function stop() stopping = true end
  signal.signal(signal.SIGINT, stop)
  signal.signal(signal.SIGTERM, stop)
end

local WATCHED = {"wpa_state", "ssid", "bssid", "Supplicant PAE state", "suppPortStatus", "EAP state"}

local ifname, seconds = arg[1], tonumber(arg[2])
if not ifname then
  io.stderr:write("usage: lua5.1 examples/watch.lua IFNAME [SECONDS]\n")
  os.exit(2)
end

local function report(text)
  io.write(os.date("%Y-%m-%d %H:%M:%S"), " ", ifname, " ", text, "\n")
  io.flush()
end

-- The watched fields whose values differ from `last`, as name=value words.
local function changes(fields, last)
  local words = {}
  for _, name in ipairs(WATCHED) do
    if fields[name] ~= last[name] and fields[name] ~= nil then
      words[#words + 1] = name .. "=" .. fields[name]
    end
  end
  return table.concat(words, " ")
end

local last, failure = {}, nil
local function show_status()
  local fields, message = supstat.status(ifname)
  if message == "no answer" then
    fields, message = nil, "no answer within one second"
  end
  if not fields then
    if message ~= failure then report("failed: " .. message) end
    failure = message
    return
  end
  local changed = changes(fields, last)
  if failure then
    report("answered again" .. (changed ~= "" and ": " .. changed or ""))
  elseif changed ~= "" then
    report(changed)
  end
  failure, last = nil, fields
end

local start = os.time()
local function time_left()
  return seconds and seconds - (os.time() - start) or 1
end

local function watch()
  local m
  show_status()
  while time_left() > 0 and not stopping do
    if not m then
      m = supstat.monitor(ifname)
      if m and failure then show_status() end
    end
    -- Waits a second at most, so that SECONDS and Ctrl-C are honoured.
    local text = m and m:wait(math.min(1, time_left())) or nil
    if text then
      report("event: " .. text)
      show_status()
    elseif not m and not stopping then
      -- No daemon to attach to yet: looked for again in a second. A
      -- Ctrl-C ends the sleep, which says so.
      local done, how = os.execute("sleep 1")
      if done ~= 0 and done ~= true or how == "signal" then stopping = true end
    end
  end
  if m then m:close() end
end

-- Without luaposix, Ctrl-C reaches the interpreter, which raises
-- "interrupted!" once the wait has ended; the state's close then closes
-- the monitor.
local ok, err = pcall(watch)
if not ok and not tostring(err):find("interrupted", 1, true) then
  error(err, 0)
end
