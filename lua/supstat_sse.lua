-- The event stream of the web-server examples: daemons' events for a
-- browser, as server-sent events (text/event-stream), through one monitor
-- per process and interface however many clients follow it. Plain Lua 5.1
-- to 5.4 and LuaJIT, needing nothing beyond the supstat module and
-- supstat_http.
--
--   GET ...?ifname=IF[&daemon=wpa_supplicant|hostapd]  one interface's
--   GET ...?follow=DAEMON:IF[,DAEMON:IF...]  several in one stream (at
--        most FOLLOWED; a browser keeps only six connections to a server)
--   200  text/event-stream: each event as
--          data: {"daemon":"wpa_supplicant","event":"CTRL-EVENT-CONNECTED",
--                 "fields":{"address":"02:...","id":"0","id_str":""},
--                 "ifname":"wlan0","level":"3",
--                 "text":"CTRL-EVENT-CONNECTED - Connection to ..."}
--        (its name and fields as supstat.parse_event reads them;
--        "MONITOR-DETACHED" and "MONITOR-ATTACHED" without a level,
--        around a lost daemon), {"lost":"N"} when this
--        client fell N events of that interface behind, and a comment line
--        every 15 s. A daemon missing when the stream opens is told first,
--        as {"missing":"connect wpa_supplicant fail"} (or hostapd's), and
--        looked for every second; {"text":"MONITOR-ATTACHED"} tells that
--        it came. Every message names its daemon and interface.
--   400  {"error":"invalid interface name"}, {"error":"unknown daemon"}
--
--   local sse = require "supstat_sse"
--   local stream, code, body = sse.open(query_string[, watcher])
--   if not stream then ... answer code and body as supstat_http's ... end
--   ... send sse.HEADERS ...
--   stream:run(write, sleep)  -- until write(text) fails; then closed
--
-- Without a watcher the host cannot wait for the monitors' descriptors,
-- so run() looks for events after 10 ms, then 20, 40 ... up to 200 ms
-- while none comes: an event reaches the client within 200 ms, and an
-- idle stream costs five looks a second. A host that can wait for
-- descriptors off its loop gives a watcher (supstat_nginx.watcher):
--   {start = function(run) ... end,   run() in the background, at once
--    readable = function(fds, seconds) -- wait until one of the array's
--                                     -- descriptors is readable, at most
--                                     -- `seconds`; nil when it cannot
--                                     -- wait now
--    sleep = function(seconds) ... end,
--    signal = function() return {wait = f(seconds), post = f()} end,
--    wake = function() ... end}       -- (optional) ends readable's wait
--                                     -- at once: a feed joined
-- Then the process has one waiter for all its feeds, however many: it
-- waits for every monitor at once, takes the events as they come and
-- wakes the streams that follow each feed (each waits on a signal of its
-- own): an event reaches the client as soon as the host runs it, and the
-- idle feeds wake the process once a second together; where readable
-- cannot wait, the waiter looks as run() does without a watcher. Each look
-- takes at most KEPT events a feed and hands control back, however fast a
-- daemon sends.
--
-- The feeds are bounded: at most sse.FEEDS in a process (a stream or a
-- count beyond it is refused, 503, and the log, where the host gives one
-- as sse.log, says so at most once a minute), and a feed that no stream
-- follows is let go (its monitor closed) sse.LINGER seconds after its last
-- stream ended, or, where it counts events, within a minute of the
-- interface leaving supstat.interfaces().
local supstat = require "supstat"
local http = require "supstat_http"

local sse = {
  HEADERS = {["Content-Type"] = "text/event-stream", ["Cache-Control"] = "no-store",
    ["X-Accel-Buffering"] = "no"},
  -- A feed whose last stream ended keeps its monitor this many seconds
  -- more, for the next stream: clients that come and go (a page reloaded,
  -- a storm of connections) make no ATTACH and DETACH each.
  LINGER = 5,
  -- The most feeds a process holds (each a monitor: a descriptor and a
  -- client socket), and the most event names counted for an interface
  -- (beyond them, as OTHER_EVENTS).
  FEEDS = 128,
  EVENT_NAMES = 64,
  OTHER_EVENTS = "(others)",
  -- Where given, function(text): a line for the host's log.
  log = nil,
  -- Where given, function(daemon, ifname, name): told of each event a
  -- counting feed counts (as it counts it in sse.counts), and
  -- function(daemon, ifname): told when such a feed's counts go.
  on_count = nil,
  on_end = nil,
}
-- How often the counting feeds are held to supstat.interfaces().
local RECOUNT = 30

local MONITORS = {}
for _, daemon in ipairs(supstat.daemons) do
  if daemon.monitor then MONITORS[daemon.name] = supstat[daemon.monitor] end
end
-- Events kept for the clients that have not sent them yet; interfaces one
-- stream may follow.
local KEPT = 256
local FOLLOWED = 64
local FIRST_LOOK, LAST_LOOK, KEEP_ALIVE = 0.01, 0.2, 15

-- The feeds of this process, by "daemon ifname": {monitor (nil while the
-- daemon is missing), missing (the connect message then), open (the
-- monitor's function), daemon, ifname, key, looked (os.time() of the last
-- search), events (by number), first, last, streams (the streams that
-- follow it, a set), count (how many), idle_since (os.time() when the
-- last ended), watched (while a waiter takes the events)}.
local feeds = {}
local WEAK_KEYS = {__mode = "k"}

-- The events every feed of this process took, counted by name:
-- counts[daemon][ifname][name] (supstat_metrics' `events`), from when the
-- feed was made.
sse.counts = {}
-- The streams of this process that are open.
local open_streams = 0

-- How many streams of this process are open: a host that drops streams
-- without closing them (haproxy) collects garbage while there are any.
function sse.streams_open()
  return open_streams
end

local function message(feed, fields)
  fields.daemon, fields.ifname = feed.daemon, feed.ifname
  return "data: " .. http.json(fields) .. "\n"
end

-- An event's message: its text, level, name and fields.
local function event(text, level)
  local name, fields = supstat.parse_event(text)
  return {text = text, level = level and tostring(level), event = name, fields = fields}
end

-- The host's log, at most once a minute for each kind of line.
local logged = {}
local function log_line(kind, text)
  if sse.log and (logged[kind] or 0) + 60 <= os.time() then
    logged[kind] = os.time()
    sse.log(text)
  end
end

local function keep(feed, fields)
  if fields.event then
    local by_ifname = sse.counts[feed.daemon] or {}
    sse.counts[feed.daemon] = by_ifname
    local by_name = by_ifname[feed.ifname]
    if not by_name then
      by_name = {}
      by_ifname[feed.ifname] = by_name
      feed.names = 0
    end
    local name = fields.event
    if not by_name[name] then
      if feed.names >= sse.EVENT_NAMES then
        name = sse.OTHER_EVENTS
      else
        feed.names = feed.names + 1
      end
    end
    by_name[name] = (by_name[name] or 0) + 1
    if feed.counting and sse.on_count then sse.on_count(feed.daemon, feed.ifname, name) end
  end
  feed.last = feed.last + 1
  feed.events[feed.last] = message(feed, fields)
  if feed.last - feed.first >= KEPT then
    feed.events[feed.first] = nil
    feed.first = feed.first + 1
  end
end

-- Takes the events the monitor has into the feed, at most KEPT of them;
-- while the daemon is missing, looks for it once a second. True when it
-- took any.
local function take(feed)
  local last = feed.last
  if not feed.monitor then
    if os.time() == feed.looked then return false end
    feed.looked = os.time()
    local monitor = feed.open(feed.ifname)
    if not monitor then return false end
    feed.monitor, feed.missing = monitor, nil
    keep(feed, event("MONITOR-ATTACHED"))
  end
  for _ = 1, KEPT do
    local text, level = feed.monitor:read()
    if not text then break end
    keep(feed, event(text, level))
  end
  return feed.last ~= last
end

-- Whether a feed without streams has lingered `linger` seconds
-- (sse.LINGER unless given).
local function done(feed, linger)
  return not feed.counting and feed.count == 0 and os.time() - feed.idle_since >= (linger or sse.LINGER)
end

local feed_count = 0

-- Ends a feed: its monitor closed, its counts gone, and no stream finds it
-- any more.
local function end_feed(feed)
  if feed.monitor then feed.monitor:close() end
  feed.monitor = nil
  if feeds[feed.key] == feed then
    feeds[feed.key] = nil
    feed_count = feed_count - 1
    local by_ifname = sse.counts[feed.daemon]
    if by_ifname then by_ifname[feed.ifname] = nil end
    if feed.counted and sse.on_end then sse.on_end(feed.daemon, feed.ifname) end
  end
end

-- Holds the counting feeds to supstat.interfaces(), at most every RECOUNT
-- seconds: one whose interface no daemon lists any more counts no more,
-- and goes as a feed that no stream follows.
local recounted = os.time()
local function recount()
  if os.time() - recounted < RECOUNT then return end
  recounted = os.time()
  local any = false
  for _, feed in pairs(feeds) do
    if feed.counting then
      any = true
      break
    end
  end
  if not any then return end
  local listed = supstat.interfaces()
  for _, feed in pairs(feeds) do
    if feed.counting then
      local found = false
      for _, ifname in ipairs(listed[feed.daemon] or {}) do
        if ifname == feed.ifname then found = true end
      end
      if not found then
        feed.counting = false
        if feed.count == 0 then feed.idle_since = os.time() - sse.LINGER end
      end
    end
  end
end

-- Ends the feeds without a waiter whose last stream ended `linger`
-- seconds ago (sse.LINGER unless given; 0: every feed no stream follows);
-- those with a waiter end by themselves. The streams' own looks and new
-- streams do this; a host whose streams may all be gone calls it now and
-- then too (haproxy's task).
function sse.sweep(linger)
  recount()
  for _, feed in pairs(feeds) do
    if not feed.watched and done(feed, linger) then end_feed(feed) end
  end
end

-- The process's one waiter, in the watcher's background, while any feed
-- is watched: waits for every monitor at once (at most a second, and no
-- longer than the soonest monitor's timeout(), when its check of the
-- daemon is due), takes what came and wakes each feed's streams; ends
-- the feeds that are done, and itself with the last.
local waiting = false
local function wait_for_events(watcher)
  local look = FIRST_LOOK
  while true do
    recount()
    local fds, seconds, any = {}, 1, false
    for _, feed in pairs(feeds) do
      if feed.watched then
        if done(feed) then
          end_feed(feed)
        else
          any = true
          if feed.monitor then
            fds[#fds + 1] = feed.monitor:fd()
            seconds = math.min(seconds, math.max(0.001, feed.monitor:timeout()))
          end
        end
      end
    end
    if not any then break end
    if not fds[1] then
      watcher.sleep(1)
    elseif watcher.readable(fds, seconds) == nil then
      watcher.sleep(look)
      look = math.min(look * 2, LAST_LOOK)
    end
    for _, feed in pairs(feeds) do
      if feed.watched and take(feed) then
        look = FIRST_LOOK
        for stream in pairs(feed.streams) do stream.signal.post() end
      end
    end
  end
  waiting = false
end

-- Has the process's waiter run, where it does not yet: true when it does.
local function start_waiter(watcher)
  if not waiting then
    waiting = watcher.start(function() wait_for_events(watcher) end) and true or false
  elseif watcher.wake then
    watcher.wake()
  end
  return waiting
end

-- The feed of one daemon and interface, made when no stream follows it
-- yet (and true then); nil for a name no interface can have.
local function feed_of(daemon, ifname, watcher)
  local key = daemon .. " " .. ifname
  local feed = feeds[key]
  if feed then return feed, false end
  if feed_count >= sse.FEEDS then sse.sweep() end
  local ok, monitor, failure = pcall(MONITORS[daemon], ifname)
  if not ok then return nil end
  if feed_count >= sse.FEEDS then
    if monitor then monitor:close() end
    log_line("feeds", "supstat_sse: " .. sse.FEEDS .. " feeds in this process, the most it holds: " ..
      "a stream or count of another interface is refused")
    return nil, "full"
  end
  feed = {monitor = monitor, missing = failure, open = MONITORS[daemon], daemon = daemon, ifname = ifname,
    key = key, looked = os.time(), events = {}, first = 1, last = 0, streams = setmetatable({}, WEAK_KEYS),
    count = 0, idle_since = os.time()}
  feeds[key] = feed
  feed_count = feed_count + 1
  take(feed)
  if watcher then feed.watched = start_waiter(watcher) end
  return feed, true
end

-- Keeps a feed of `daemon`'s `ifname` for good, so that sse.counts counts
-- its events whether a stream follows it or not: with a watcher its waiter
-- takes them; without one, sse.pump() must be called now and then. False
-- for a daemon without monitors or a name no interface can have.
function sse.count_events(daemon, ifname, watcher)
  if not MONITORS[daemon] then return false end
  local feed = feed_of(daemon, ifname, watcher)
  if not feed then return false end
  feed.counting, feed.counted = true, true
  return true
end

-- Counts no more: every feed of this process goes as one that no stream
-- follows (another process counts now).
function sse.stop_counting()
  for _, feed in pairs(feeds) do
    if feed.counting then
      feed.counting = false
      if feed.count == 0 then feed.idle_since = os.time() end
    end
  end
end

-- How many feeds this process holds (each a monitor).
function sse.feeds_open()
  return feed_count
end

-- sse.count_events for every interface of `found` (as supstat.interfaces()
-- gives them) whose daemon has monitors.
function sse.count_found(found, watcher)
  for _, daemon in ipairs(supstat.daemons) do
    for _, ifname in ipairs(found[daemon.name] or {}) do sse.count_events(daemon.name, ifname, watcher) end
  end
end

-- Takes what the monitors of the feeds without a waiter have (a host
-- without a watcher calls it now and then).
function sse.pump()
  for _, feed in pairs(feeds) do
    if not feed.watched then take(feed) end
  end
end

-- The daemons and interfaces a query string names, as {daemon, ifname}
-- pairs; or nil and the code and body to answer with.
local function followed(query_string)
  local follow, repeated = http.parameter(query_string, "follow")
  if repeated then return nil, http.invalid() end
  if not follow then
    local ifname, twice = http.parameter(query_string, "ifname")
    if not ifname or twice then return nil, http.invalid() end
    follow = (http.parameter(query_string, "daemon") or supstat.daemons[1].name) .. ":" .. ifname
  end
  local pairs_named = {}
  for item in (follow .. ","):gmatch("([^,]*),") do
    local daemon, ifname = item:match("^([^:]*):(.*)$")
    if not daemon or #pairs_named == FOLLOWED then return nil, http.invalid() end
    if not MONITORS[daemon] then return nil, 400, http.json({error = "unknown daemon"}) end
    pairs_named[#pairs_named + 1] = {daemon, ifname}
  end
  return pairs_named
end

local Stream = {}
Stream.__index = Stream
-- A stream its host dropped without closing it (haproxy ends a service
-- whose client went without returning to it) is closed when collected,
-- under Lua 5.2 and later: the feeds hold their streams weakly.
Stream.__gc = function(self) self:close() end

-- The stream a query string asks for: the stream, or nil and the code
-- and body to answer with.
function sse.open(query_string, watcher)
  local named, code, body = followed(query_string)
  if not named then return nil, code, body end
  sse.sweep()
  local found, made = {}, {}
  local full
  for i, pair in ipairs(named) do
    found[i], made[i] = feed_of(pair[1], pair[2], watcher)
    if not found[i] then
      full = made[i] == "full"
      -- Feeds made for this stream alone go with it.
      for j = 1, i - 1 do
        if made[j] and found[j].count == 0 and feeds[found[j].key] == found[j] then end_feed(found[j]) end
      end
      if full then return nil, 503, http.json({error = "too many interfaces followed in this process"}) end
      return nil, http.invalid()
    end
  end
  local stream = setmetatable({feeds = {}, next = {}, told = {}, signal = watcher and watcher.signal()}, Stream)
  open_streams = open_streams + 1
  for i, feed in ipairs(found) do
    if not stream.next[feed] then
      if not feed.watched then take(feed) end
      stream.feeds[#stream.feeds + 1] = feed
      -- A feed made for this stream gives it every event since the
      -- monitor attached; one that others follow, what comes from now.
      stream.next[feed] = made[i] and feed.first or feed.last + 1
      feed.streams[stream] = true
      feed.count = feed.count + 1
      if feed.missing then stream.told[#stream.told + 1] = message(feed, {missing = feed.missing}) end
    end
  end
  return stream
end

-- What this stream has not sent yet, as one text ("" when nothing).
function Stream:pending()
  local parts = self.told
  self.told = {}
  for _, feed in ipairs(self.feeds) do
    local unsent = self.next[feed]
    if unsent < feed.first then
      parts[#parts + 1] = message(feed, {lost = tostring(feed.first - unsent)})
      unsent = feed.first
    end
    for n = unsent, feed.last do parts[#parts + 1] = feed.events[n] end
    self.next[feed] = feed.last + 1
  end
  return table.concat(parts)
end

-- Sends each event as it comes with write(text) (true when sent) and
-- waits, in sleep(seconds) or for the feeds' waiters, until write fails;
-- the stream is closed then.
function Stream:run(write, sleep)
  local look, quiet_since = FIRST_LOOK, os.time()
  while not self.closed do
    local waited = self.signal ~= nil
    for _, feed in ipairs(self.feeds) do
      if not feed.watched then
        take(feed)
        waited = false
      end
    end
    local text = self:pending()
    if text == "" and os.time() - quiet_since >= KEEP_ALIVE then text = ": still here\n\n" end
    if text ~= "" then
      if not write(text) then break end
      look, quiet_since = FIRST_LOOK, os.time()
    end
    -- Control goes back to the host after every look, whatever came.
    if waited then
      if text == "" then self.signal.wait(math.max(1, KEEP_ALIVE - (os.time() - quiet_since))) end
    else
      sleep(look)
      if text == "" then look = math.min(look * 2, LAST_LOOK) end
      sse.sweep()
    end
  end
  self:close()
end

-- Ends this stream (its run() too, where it waits for its feeds' waiters:
-- a host that is told its client went calls this); each feed's monitor
-- is closed sse.LINGER seconds after its last stream ends, unless another
-- comes meanwhile.
function Stream:close()
  if self.closed then return end
  self.closed = true
  open_streams = open_streams - 1
  for _, feed in ipairs(self.feeds) do
    feed.streams[self] = nil
    feed.count = feed.count - 1
    if feed.count == 0 then feed.idle_since = os.time() end
  end
  if self.signal then self.signal.post() end
end

return sse
