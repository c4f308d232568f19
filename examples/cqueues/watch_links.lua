-- Watches several interfaces of both daemons at once in one cqueues
-- controller and prints each event as it comes, with a timestamp, the
-- interface and the daemon. A name DAEMON:IFNAME is that
-- daemon's (supstat.daemons: hostapd:wlan1, or ap:wlan1 for short), any
-- other the first daemon's, wpa_supplicant's. A daemon missing at the start is looked for each
-- second; its restarts are followed by the monitor itself.
--
--   lua5.1 examples/cqueues/watch_links.lua wlan0 ap:wlan1 [ap:wlan2 ...]
--
-- Runs until SIGINT (Ctrl-C) or SIGTERM (a service manager's stop), or for
-- SUPSTAT_WATCH_SECONDS seconds when that is set; then it closes every
-- monitor and ends with status 0, leaving nothing behind. Needs
-- lua-cqueues, and supstat_cqueues_events (installed with the module, or
-- the source's lua/ on package.path).
local cqueues = require "cqueues"
local signal = require "cqueues.signal"
local supstat = require "supstat"
local next_event = require "supstat_cqueues_events"

if #arg == 0 then
  io.stderr:write("usage: lua5.1 examples/cqueues/watch_links.lua IFNAME|ap:IFNAME ...\n")
  os.exit(2)
end

local function report(ifname, daemon, text)
  io.write(os.date("%Y-%m-%d %H:%M:%S"), " ", ifname, " ", daemon, " ", text, "\n")
  io.flush()
end

local cq = cqueues.new()
local monitors, stopping = {}, false
for _, name in ipairs(arg) do
  local daemon, ifname = name:match("^([%w_]+):(.+)$")
  if daemon == "ap" then daemon = "hostapd" end
  if not daemon then daemon, ifname = supstat.daemons[1].name, name end
  local monitor = supstat.daemons[daemon] and supstat.daemons[daemon].monitor
  if not monitor then
    io.stderr:write(name, ": no daemon called ", daemon, " has monitors\n")
    os.exit(2)
  end
  local open = supstat[monitor]
  cq:wrap(function()
    local m, message = open(ifname)
    local failure
    while not m and not stopping do
      if message ~= failure then report(ifname, daemon, "failed: " .. message) end
      failure = message
      cqueues.sleep(1)
      -- The stop may have come while this slept: it closed the monitors
      -- it knew of, and this one must not open after it.
      if not stopping then m, message = open(ifname) end
    end
    if stopping then
      if m then m:close() end
      return
    end
    monitors[#monitors + 1] = m
    if failure then report(ifname, daemon, "attached") end
    while true do
      local text, level = next_event(m)
      if not text then return end
      report(ifname, daemon, (level and "<" .. level .. "> " or "") .. text)
    end
  end)
end

local function stop()
  stopping = true
  for _, m in ipairs(monitors) do m:close() end
end

-- The signals are blocked and taken from a listener in the loop, so that
-- they end it in order rather than kill the process.
signal.block(signal.SIGINT, signal.SIGTERM)
local listener = signal.listen(signal.SIGINT, signal.SIGTERM)
local seconds = tonumber(os.getenv("SUPSTAT_WATCH_SECONDS"))
cq:wrap(function()
  local start = cqueues.monotime()
  while not stopping do
    local left = seconds and seconds - (cqueues.monotime() - start)
    if left and left <= 0 then break end
    if listener:wait(left) then break end
  end
  stop()
end)
assert(cq:loop())
