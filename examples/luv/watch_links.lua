-- Watches several interfaces of both daemons at once in one libuv loop
-- (luv) and prints each event as it comes, with a timestamp, the
-- interface and the daemon. A name DAEMON:IFNAME is that
-- daemon's (supstat.daemons: hostapd:wlan1, or ap:wlan1 for short), any
-- other the first daemon's, wpa_supplicant's. A daemon missing at the start is looked for each
-- second; its restarts are followed by the monitor itself.
--
--   lua5.1 examples/luv/watch_links.lua wlan0 ap:wlan1 [ap:wlan2 ...]
--
-- Runs until SIGINT (Ctrl-C) or SIGTERM (a service manager's stop), which
-- supstat_luv_events takes too: every monitor closed, the searches
-- stopped, status 0, nothing left behind. Needs lua-luv, and
-- supstat_luv_events (installed with the module, or the source's lua/ on
-- package.path).
local uv = require "luv"
local supstat = require "supstat"
local watch = require "supstat_luv_events"

if #arg == 0 then
  io.stderr:write("usage: lua5.1 examples/luv/watch_links.lua IFNAME|ap:IFNAME ...\n")
  os.exit(2)
end

local function report(ifname, daemon, text)
  io.write(os.date("%Y-%m-%d %H:%M:%S"), " ", ifname, " ", daemon, " ", text, "\n")
  io.flush()
end

-- The searches for daemons not up yet, stopped with the loop.
local searches = {}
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
  local failure
  local function attach()
    local m, message = open(ifname)
    if not m then
      if message ~= failure then report(ifname, daemon, "failed: " .. message) end
      failure = message
      return false
    end
    if failure then report(ifname, daemon, "attached") end
    watch(m, function(text, level)
      report(ifname, daemon, (level and "<" .. level .. "> " or "") .. text)
    end)
    return true
  end
  if not attach() then
    local timer = uv.new_timer()
    searches[#searches + 1] = timer
    timer:start(1000, 1000, function()
      if attach() then timer:close() end
    end)
  end
end
-- The searches end on the same signals, even where no monitor is made
-- yet; the loop then has nothing left to do.
local signals = {}
local function stop_searches()
  for _, handle in ipairs(searches) do
    if not handle:is_closing() then handle:close() end
  end
  for _, handle in ipairs(signals) do handle:close() end
end
for _, name in ipairs({"sigint", "sigterm"}) do
  local handle = uv.new_signal()
  handle:start(name, stop_searches)
  signals[#signals + 1] = handle
end
uv.run()
