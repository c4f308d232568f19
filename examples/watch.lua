-- Polls one interface's wpa_supplicant once a second and prints, with a
-- timestamp, each change of the fields that tell how the link is: for
-- wireless networks wpa_state, ssid and bssid, for wired 802.1X ports the
-- port's state (Supplicant PAE state, suppPortStatus, EAP state). A failed
-- poll is printed once, however long it lasts, and so is the recovery.
--
--   lua5.1 examples/watch.lua wlan0 [POLLS]
--
-- Runs until interrupted (Ctrl-C ends it quietly, with status 0) or for
-- POLLS polls. Run it as a user that may reach the daemon's control socket
-- (root, as a rule).
local supstat = require "supstat"

local WATCHED = {"wpa_state", "ssid", "bssid", "Supplicant PAE state", "suppPortStatus", "EAP state"}

local ifname, polls = arg[1], tonumber(arg[2])
if not ifname then
  io.stderr:write("usage: lua5.1 examples/watch.lua IFNAME [POLLS]\n")
  os.exit(2)
end

-- With luaposix, Ctrl-C sets a flag and cuts the sleep short; without it,
-- the sleep is a process of its own, and its end by a signal says so.
local interrupted = false
local has_posix, ptime = pcall(require, "posix.time")
local sleep_one_second
if has_posix then
  local signal = require "posix.signal"
  signal.signal(signal.SIGINT, function() interrupted = true end)
  sleep_one_second = function() ptime.nanosleep({tv_sec = 1, tv_nsec = 0}) end
else
  sleep_one_second = function()
    local ok, how = os.execute("sleep 1")
    -- Lua 5.1 gives the wait status (0 when the sleep ended by itself),
    -- later versions true, or nil and "signal".
    if ok ~= 0 and ok ~= true or how == "signal" then interrupted = true end
  end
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
local poll = 0
local function watch()
  while not interrupted and (not polls or poll < polls) do
    if poll > 0 then sleep_one_second() end
    if interrupted then return end
    poll = poll + 1
    local fields, message = supstat.status(ifname)
    if fields and next(fields) == nil then
      fields, message = nil, "no answer within one second"
    end
    if not fields then
      if message ~= failure then report("failed: " .. message) end
      failure = message
    else
      local changed = changes(fields, last)
      if failure then
        report("answered again" .. (changed ~= "" and ": " .. changed or ""))
      elseif changed ~= "" then
        report(changed)
      end
      failure, last = nil, fields
    end
  end
end

-- Without luaposix, a Ctrl-C between two sleeps reaches the interpreter,
-- which raises "interrupted!".
local ok, err = pcall(watch)
if not ok and not tostring(err):find("interrupted", 1, true) then
  error(err, 0)
end
