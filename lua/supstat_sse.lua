-- The event stream of the web-server examples: a daemon's events for a
-- browser, as server-sent events (text/event-stream), through one monitor
-- per process and interface however many clients follow it. For hosts
-- that wait by sleeping (nginx's ngx.sleep). Plain Lua 5.1 to 5.4 and
-- LuaJIT, needing nothing beyond the supstat module and supstat_http.
--
--   GET ...?ifname=IF[&daemon=wpa_supplicant|hostapd]
--   200  text/event-stream: each event as
--          data: {"level":"3","text":"CTRL-EVENT-CONNECTED - ..."}
--        ({"text":"MONITOR-DETACHED"} and {"text":"MONITOR-ATTACHED"}
--        without a level, around a lost daemon), {"lost":"N"} when this
--        client fell N events behind, and a comment line every 15 s. A
--        daemon missing when the stream opens is told first, as
--        {"missing":"connect wpa_supplicant fail"} (or hostapd's), and
--        looked for every second; {"text":"MONITOR-ATTACHED"} tells that
--        it came.
--   400  {"error":"invalid interface name"}, {"error":"unknown daemon"}
--
--   local sse = require "supstat_sse"
--   local stream, code, body = sse.open(query_string)
--   if not stream then ... answer code and body as supstat_http's ... end
--   ... send sse.HEADERS ...
--   stream:run(write, sleep)  -- until write(text) fails; then closed
--
-- The host cannot wait for the monitor's descriptor, so run() looks for
-- events after 10 ms, then 20, 40 ... up to 200 ms while none comes: an
-- event reaches the client within 200 ms, and an idle stream costs five
-- reads a second. Each look takes at most KEPT events and hands control
-- back, however fast a daemon sends.
local supstat = require "supstat"
local http = require "supstat_http"

local sse = {
  HEADERS = {["Content-Type"] = "text/event-stream", ["Cache-Control"] = "no-store",
    ["X-Accel-Buffering"] = "no"},
}

local MONITORS = {wpa_supplicant = supstat.monitor, hostapd = supstat.ap_monitor}
-- Events kept for the clients that have not sent them yet.
local KEPT = 256
local FIRST_LOOK, LAST_LOOK, KEEP_ALIVE = 0.01, 0.2, 15

-- The feeds of this process, by "daemon ifname": {monitor (nil while the
-- daemon is missing), missing (the connect message then), open (the
-- monitor's function), ifname, looked (os.time() of the last search),
-- events (by number), first, last, streams (how many)}.
local feeds = {}

local function message(fields)
  return "data: " .. http.json(fields) .. "\n"
end

local function keep(feed, fields)
  feed.last = feed.last + 1
  feed.events[feed.last] = message(fields)
  if feed.last - feed.first >= KEPT then
    feed.events[feed.first] = nil
    feed.first = feed.first + 1
  end
end

-- Takes the events the monitor has into the feed, at most KEPT of them;
-- while the daemon is missing, looks for it once a second.
local function take(feed)
  if not feed.monitor then
    if os.time() == feed.looked then return end
    feed.looked = os.time()
    local monitor = feed.open(feed.ifname)
    if not monitor then return end
    feed.monitor, feed.missing = monitor, nil
    keep(feed, {text = "MONITOR-ATTACHED"})
  end
  for _ = 1, KEPT do
    local text, level = feed.monitor:read()
    if not text then return end
    keep(feed, {text = text, level = level and tostring(level)})
  end
end

local Stream = {}
Stream.__index = Stream

-- The stream a query string asks for: the stream, or nil and the code
-- and body to answer with.
function sse.open(query_string)
  local ifname, repeated = http.parameter(query_string, "ifname")
  local daemon = http.parameter(query_string, "daemon") or "wpa_supplicant"
  if not ifname or repeated then return nil, http.invalid() end
  if not MONITORS[daemon] then return nil, 400, http.json({error = "unknown daemon"}) end
  local key = daemon .. " " .. ifname
  local feed = feeds[key]
  if not feed then
    local ok, monitor, failure = pcall(MONITORS[daemon], ifname)
    if not ok then return nil, http.invalid() end
    feed = {monitor = monitor, missing = failure, open = MONITORS[daemon], ifname = ifname, looked = os.time(),
      events = {}, first = 1, last = 0, streams = 0}
    feeds[key] = feed
  end
  take(feed)
  feed.streams = feed.streams + 1
  local stream = setmetatable({feed = feed, key = key, next = feed.last + 1}, Stream)
  if feed.missing then stream.told = message({missing = feed.missing}) end
  return stream
end

-- What this stream has not sent yet, as one text ("" when nothing).
function Stream:pending()
  local feed, parts = self.feed, {self.told}
  self.told = nil
  if self.next < feed.first then
    parts[1] = message({lost = tostring(feed.first - self.next)})
    self.next = feed.first
  end
  for n = self.next, feed.last do parts[#parts + 1] = feed.events[n] end
  self.next = feed.last + 1
  return table.concat(parts)
end

-- Sends each event as it comes with write(text) (true when sent) and
-- waits in sleep(seconds), until write fails; the stream is closed then.
function Stream:run(write, sleep)
  local look, idle = FIRST_LOOK, 0
  while not self.closed do
    take(self.feed)
    local text = self:pending()
    if text == "" and idle >= KEEP_ALIVE then text = ": still here\n\n" end
    if text ~= "" then
      if not write(text) then break end
      look, idle = FIRST_LOOK, 0
    else
      look = math.min(look * 2, LAST_LOOK)
    end
    sleep(look)
    idle = idle + look
  end
  self:close()
end

-- Ends this stream; the feed's monitor is closed with its last stream.
function Stream:close()
  if self.closed then return end
  self.closed = true
  local feed = self.feed
  feed.streams = feed.streams - 1
  if feed.streams == 0 then
    if feed.monitor then feed.monitor:close() end
    feeds[self.key] = nil
  end
end

return sse
