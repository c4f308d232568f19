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
--   local stream, code, body = sse.open(query_string[, watcher])
--   if not stream then ... answer code and body as supstat_http's ... end
--   ... send sse.HEADERS ...
--   stream:run(write, sleep)  -- until write(text) fails; then closed
--
-- Without a watcher the host cannot wait for the monitor's descriptor, so
-- run() looks for events after 10 ms, then 20, 40 ... up to 200 ms while
-- none comes: an event reaches the client within 200 ms, and an idle
-- stream costs five reads a second. A host that can wait for a descriptor
-- off its loop gives a watcher (supstat_nginx.watcher):
--   {start = function(run) ... end,   run() in the background, at once
--    readable = function(fd, seconds) -- wait until fd is readable, at
--                                     -- most `seconds`; nil when it
--                                     -- cannot wait now
--    sleep = function(seconds) ... end,
--    signal = function() return {wait = f(seconds), post = f()} end}
-- Then each feed has one waiter that takes the events as they come and
-- wakes its streams (signal's post wakes every stream in wait): an event
-- reaches the client as soon as the host runs it, and an idle feed wakes
-- once a second however many streams follow it; where readable cannot
-- wait, the waiter looks as run() does without a watcher. Each look takes
-- at most KEPT events and hands control back, however fast a daemon
-- sends.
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
-- events (by number), first, last, streams (how many), signal (the
-- watcher's, while a waiter takes the events)}.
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

-- The feed's waiter, in the watcher's background: until the feed's last
-- stream ends, waits for the monitor (for a missing daemon, a second),
-- takes what came and wakes the streams; then closes the monitor.
local function wait_for_events(feed, watcher)
  local look = FIRST_LOOK
  while feed.streams > 0 do
    local ready = true
    if feed.monitor then
      ready = watcher.readable(feed.monitor:fd(), 1)
      if ready == nil then
        watcher.sleep(look)
        look = math.min(look * 2, LAST_LOOK)
      end
    else
      watcher.sleep(1)
    end
    local last = feed.last
    take(feed)
    if feed.last ~= last then
      look = FIRST_LOOK
      feed.signal.post()
    end
  end
  if feed.monitor then feed.monitor:close() end
end

local function watch(feed, watcher)
  feed.signal = watcher.signal()
  if not watcher.start(function() wait_for_events(feed, watcher) end) then feed.signal = nil end
end

local Stream = {}
Stream.__index = Stream

-- The stream a query string asks for: the stream, or nil and the code
-- and body to answer with.
function sse.open(query_string, watcher)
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
    take(feed)
    if watcher then watch(feed, watcher) end
  elseif not feed.signal then
    take(feed)
  end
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
-- waits, in sleep(seconds) or for the feed's waiter, until write fails;
-- the stream is closed then.
function Stream:run(write, sleep)
  local feed, look, quiet_since = self.feed, FIRST_LOOK, os.time()
  while not self.closed do
    if not feed.signal then take(feed) end
    local text = self:pending()
    if text == "" and os.time() - quiet_since >= KEEP_ALIVE then text = ": still here\n\n" end
    if text ~= "" then
      if not write(text) then break end
      look, quiet_since = FIRST_LOOK, os.time()
    elseif feed.signal then
      feed.signal.wait(math.max(1, KEEP_ALIVE - (os.time() - quiet_since)))
    else
      sleep(look)
      look = math.min(look * 2, LAST_LOOK)
    end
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
    -- A waiter closes the monitor itself, once its wait ends.
    if feed.monitor and not feed.signal then feed.monitor:close() end
    feeds[self.key] = nil
  end
end

return sse
