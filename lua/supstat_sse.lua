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
-- The feeds are the process's registry's (supstat_feeds): one monitor
-- for each daemon and interface however many streams follow it, bounded
-- (a stream of an interface beyond supstat_feeds.FEEDS answers 503) and
-- let go supstat_feeds.LINGER seconds after its last stream ended.
-- Without a watcher the host cannot wait for the monitors' descriptors,
-- so run() looks for events after 10 ms, then 20, 40 ... up to 200 ms
-- while none comes: an event reaches the client within 200 ms, and an
-- idle stream costs five looks a second. A host that can wait for
-- descriptors off its loop gives a watcher (supstat_feeds says what it
-- holds; supstat_nginx.watcher is one), with a signal besides:
--   signal = function() return {wait = f(seconds), post = f()} end
-- Then the process's one waiter for all its feeds wakes each stream that
-- follows a feed with news (each waits on a signal of its own): an event
-- reaches the client as soon as the host runs it, and the idle feeds wake
-- the process once a second together.
local supstat = require "supstat"
local http = require "supstat_http"
local feeds = require "supstat_feeds"

local sse = {
  HEADERS = {["Content-Type"] = "text/event-stream", ["Cache-Control"] = "no-store",
    ["X-Accel-Buffering"] = "no"},
}
-- Interfaces one stream may follow.
local FOLLOWED = 64
local FIRST_LOOK, LAST_LOOK, KEEP_ALIVE = 0.01, 0.2, 15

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

-- Each event's message, made once for every stream that sends it.
local messages = setmetatable({}, {__mode = "k"})
local function event_message(feed, record)
  local text = messages[record]
  if not text then
    text = message(feed, {text = record.text, level = record.level, event = record.event, fields = record.fields})
    messages[record] = text
  end
  return text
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
    if not feeds.MONITORS[daemon] then return nil, 400, http.json({error = "unknown daemon"}) end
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
  feeds.sweep()
  local found, made = {}, {}
  for i, pair in ipairs(named) do
    found[i], made[i] = feeds.get(pair[1], pair[2], watcher)
    if not found[i] then
      local full = made[i] == "full"
      -- Feeds made for this stream alone go with it.
      for j = 1, i - 1 do
        if made[j] then feeds.release(found[j]) end
      end
      if full then return nil, 503, http.json({error = "too many interfaces followed in this process"}) end
      return nil, http.invalid()
    end
  end
  local stream = setmetatable({feeds = {}, next = {}, told = {}, signal = watcher and watcher.signal()}, Stream)
  open_streams = open_streams + 1
  for i, feed in ipairs(found) do
    if not stream.next[feed] then
      if not feed.watched then feeds.take(feed) end
      stream.feeds[#stream.feeds + 1] = feed
      -- A feed made for this stream gives it every event since the
      -- monitor attached; one that others follow, what comes from now.
      stream.next[feed] = made[i] and feed.first or feed.last + 1
      feeds.follow(feed, stream)
      if feed.missing then stream.told[#stream.told + 1] = message(feed, {missing = feed.missing}) end
    end
  end
  return stream
end

-- What this stream has not sent yet, as one text ("" when nothing).
-- The waiter's word that a feed this stream follows has news.
function Stream:wake()
  if self.signal then self.signal.post() end
end

function Stream:pending()
  local parts = self.told
  self.told = {}
  for _, feed in ipairs(self.feeds) do
    local unsent = self.next[feed]
    if unsent < feed.first then
      parts[#parts + 1] = message(feed, {lost = tostring(feed.first - unsent)})
      unsent = feed.first
    end
    for n = unsent, feed.last do parts[#parts + 1] = event_message(feed, feed.events[n]) end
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
        feeds.take(feed)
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
      feeds.sweep()
    end
  end
  self:close()
end

-- Ends this stream (its run() too, where it waits for its feeds' waiters:
-- a host that is told its client went calls this); each feed's monitor
-- is closed supstat_feeds.LINGER seconds after its last stream ends,
-- unless another comes meanwhile.
function Stream:close()
  if self.closed then return end
  self.closed = true
  open_streams = open_streams - 1
  for _, feed in ipairs(self.feeds) do feeds.unfollow(feed, self) end
  if self.signal then self.signal.post() end
end

return sse
