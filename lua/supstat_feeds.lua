-- The process's feeds of daemons' events: one monitor for each daemon and
-- interface, whoever follows it (the event streams of supstat_sse) or
-- counts its events (the /metrics of the web hosts), kept in one registry
-- and let go when nobody needs them. Plain Lua 5.1 to 5.4 and LuaJIT,
-- needing nothing beyond the supstat module.
--
--   local feeds = require "supstat_feeds"
--   local feed, made = feeds.get("wpa_supplicant", "wlan0", watcher)
--   feeds.follow(feed, follower)  -- follower:wake() told of new events
--   ... feed.events[feed.first .. feed.last]: {text, level, event, fields}
--   feeds.unfollow(feed, follower)
--   feeds.count_found(supstat.interfaces(), watcher)  -- feeds.counts
--
-- A feed holds the last KEPT events of its monitor, each as parse_event
-- reads it: {text, level (a string, or nil), event (the name), fields}; a
-- missing daemon (feed.missing: its connect message) is looked for once a
-- second, and {text = "MONITOR-ATTACHED"} tells that it came.
--
-- Bounded: at most feeds.FEEDS feeds in a process (feeds.get gives nil
-- and "full" beyond, told in the log at most once a minute, where the
-- host gives feeds.log); a feed nobody follows goes feeds.LINGER seconds
-- after its last follower left, or, where it counts events, within a
-- minute of its interface leaving supstat.interfaces(); an interface's
-- counts name at most feeds.EVENT_NAMES events.
--
-- Without a watcher, feeds.take(feed) (or feeds.pump()) takes what a
-- monitor has, and feeds.sweep() lets go what nobody needs; a host that
-- can wait for descriptors off its loop gives a watcher
-- (supstat_nginx.watcher):
--   {start = function(run) ... end,    run() in the background, at once
--    readable = function(fds, seconds) -- wait until one of the array's
--                                      -- descriptors is readable, at most
--                                      -- `seconds`; nil when it cannot
--                                      -- wait now
--    sleep = function(seconds) ... end,
--    wake = function() ... end}        -- (optional) ends readable's wait
--                                      -- at once: a feed joined
-- Then the process has one waiter for all its feeds, however many: it
-- waits for every monitor at once (at most a second, and no longer than
-- the soonest monitor's timeout()), takes at most KEPT events a feed and
-- wakes each feed's followers, and ends the feeds nobody needs, and
-- itself with the last.
local supstat = require "supstat"

local feeds = {
  -- A feed whose last follower left keeps its monitor this many seconds
  -- more, for the next: clients that come and go (a page reloaded, a storm
  -- of connections) make no ATTACH and DETACH each.
  LINGER = 5,
  -- The most feeds a process holds (each a monitor: some four
  -- descriptors and a client socket), and the most event names counted
  -- for an interface (beyond them, as OTHER_EVENTS).
  FEEDS = 128,
  EVENT_NAMES = 64,
  OTHER_EVENTS = "(others)",
  -- The events a feed keeps for followers that have not taken them yet.
  KEPT = 256,
  -- The events every counting feed of this process took, by name:
  -- counts[daemon][ifname][name] (supstat_metrics' `events`), from when
  -- the feed began counting; gone with the feed.
  counts = {},
  -- Where given, function(text): a line for the host's log.
  log = nil,
  -- Where given, function(daemon, ifname, name): told of each event a
  -- counting feed counts (as it counts it in feeds.counts), and
  -- function(daemon, ifname): told when such a feed's counts go.
  on_count = nil,
  on_end = nil,
}
-- How often the counting feeds are held to supstat.interfaces().
local RECOUNT = 30
local FIRST_LOOK, LAST_LOOK = 0.01, 0.2

-- Each daemon's monitor function, by its name.
feeds.MONITORS = {}
for _, daemon in ipairs(supstat.daemons) do
  if daemon.monitor then feeds.MONITORS[daemon.name] = supstat[daemon.monitor] end
end

-- The feeds of this process, by "daemon ifname": {monitor (nil while the
-- daemon is missing), missing (the connect message then), open (the
-- monitor's function), daemon, ifname, key, looked (os.time() of the last
-- search), events (by number), first, last, followers (a set, weakly
-- held), count (how many), idle_since (os.time() when the last left),
-- watched (while the waiter takes the events), counting, names (the
-- event names counted)}.
local registry = {}
local registered = 0
local WEAK_KEYS = {__mode = "k"}

-- The host's log, at most once a minute for each kind of line.
local logged = {}
local function log_line(kind, text)
  if feeds.log and (logged[kind] or 0) + 60 <= os.time() then
    logged[kind] = os.time()
    feeds.log(text)
  end
end

-- Counts the event `name` of a counting feed.
local function count(feed, name)
  local by_ifname = feeds.counts[feed.daemon] or {}
  feeds.counts[feed.daemon] = by_ifname
  local by_name = by_ifname[feed.ifname]
  if not by_name then
    by_name = {}
    by_ifname[feed.ifname] = by_name
    feed.names = 0
  end
  if not by_name[name] then
    if feed.names >= feeds.EVENT_NAMES then
      name = feeds.OTHER_EVENTS
    else
      feed.names = feed.names + 1
    end
  end
  by_name[name] = (by_name[name] or 0) + 1
  if feeds.on_count then feeds.on_count(feed.daemon, feed.ifname, name) end
end

local function keep(feed, text, level)
  local name, fields = supstat.parse_event(text)
  if name and feed.counting then count(feed, name) end
  feed.last = feed.last + 1
  feed.events[feed.last] = {text = text, level = level and tostring(level), event = name, fields = fields}
  if feed.last - feed.first >= feeds.KEPT then
    feed.events[feed.first] = nil
    feed.first = feed.first + 1
  end
end

-- Takes the events the feed's monitor has, at most KEPT of them; while the
-- daemon is missing, looks for it once a second. True when it took any.
function feeds.take(feed)
  local last = feed.last
  if not feed.monitor then
    if not feed.open or os.time() == feed.looked then return false end
    feed.looked = os.time()
    local monitor = feed.open(feed.ifname)
    if not monitor then return false end
    feed.monitor, feed.missing = monitor, nil
    keep(feed, "MONITOR-ATTACHED")
  end
  for _ = 1, feeds.KEPT do
    local text, level = feed.monitor:read()
    if not text then break end
    keep(feed, text, level)
  end
  return feed.last ~= last
end

-- Whether a feed nobody follows has lingered `linger` seconds
-- (feeds.LINGER unless given) and counts nothing.
local function done(feed, linger)
  return not feed.counting and feed.count == 0 and os.time() - feed.idle_since >= (linger or feeds.LINGER)
end

-- Ends a feed: its monitor closed, its counts gone, and nobody finds it
-- any more.
local function end_feed(feed)
  if feed.monitor then feed.monitor:close() end
  feed.monitor, feed.open = nil, nil
  if registry[feed.key] == feed then
    registry[feed.key] = nil
    registered = registered - 1
    local by_ifname = feeds.counts[feed.daemon]
    if by_ifname then by_ifname[feed.ifname] = nil end
    if feed.counted and feeds.on_end then feeds.on_end(feed.daemon, feed.ifname) end
  end
end

-- Holds the counting feeds to supstat.interfaces(), at most every RECOUNT
-- seconds: one whose interface no daemon lists any more counts no more,
-- and goes as a feed nobody follows.
local recounted = os.time()
local function recount()
  if os.time() - recounted < RECOUNT then return end
  recounted = os.time()
  local any = false
  for _, feed in pairs(registry) do
    if feed.counting then
      any = true
      break
    end
  end
  if not any then return end
  local listed = supstat.interfaces()
  for _, feed in pairs(registry) do
    if feed.counting then
      local found = false
      for _, ifname in ipairs(listed[feed.daemon] or {}) do
        if ifname == feed.ifname then found = true end
      end
      if not found then
        feed.counting = false
        if feed.count == 0 then feed.idle_since = os.time() - feeds.LINGER end
      end
    end
  end
end

-- Ends the feeds without the waiter that nobody has needed for `linger`
-- seconds (feeds.LINGER unless given; 0: every feed nobody follows), and
-- holds the counting ones to supstat.interfaces(); the waiter's feeds end
-- by themselves. A host whose followers may all be gone calls it now and
-- then (haproxy's task).
function feeds.sweep(linger)
  recount()
  for _, feed in pairs(registry) do
    if not feed.watched and done(feed, linger) then end_feed(feed) end
  end
end

local function wake_followers(feed)
  for follower in pairs(feed.followers) do
    if follower.wake then follower:wake() end
  end
end

-- The process's one waiter, in the watcher's background, while any feed
-- is watched.
local waiting = false
local function wait_for_events(watcher)
  local look = FIRST_LOOK
  while true do
    recount()
    local fds, seconds, any = {}, 1, false
    for _, feed in pairs(registry) do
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
    for _, feed in pairs(registry) do
      if feed.watched and feeds.take(feed) then
        look = FIRST_LOOK
        wake_followers(feed)
      end
    end
  end
  waiting = false
end

-- Has the process's waiter run, where it does not yet (or ends its wait,
-- for a feed that joined): true while it does.
local function start_waiter(watcher)
  if not waiting then
    waiting = watcher.start(function() wait_for_events(watcher) end) and true or false
  elseif watcher.wake then
    watcher.wake()
  end
  return waiting
end

-- The feed of `daemon`'s `ifname`, made where there is none yet (true
-- second then); nil for a daemon without monitors or a name no interface
-- can have, nil and "full" where the process holds FEEDS already.
function feeds.get(daemon, ifname, watcher)
  local key = daemon .. " " .. ifname
  local feed = registry[key]
  if feed then return feed, false end
  local open = feeds.MONITORS[daemon]
  if not open then return nil end
  if registered >= feeds.FEEDS then feeds.sweep() end
  local ok, monitor, failure = pcall(open, ifname)
  if not ok then return nil end
  if registered >= feeds.FEEDS then
    if monitor then monitor:close() end
    log_line("feeds", "supstat_feeds: " .. feeds.FEEDS .. " feeds in this process, the most it holds: " ..
      "a stream or count of another interface is refused")
    return nil, "full"
  end
  feed = {monitor = monitor, missing = failure, open = open, daemon = daemon, ifname = ifname, key = key,
    looked = os.time(), events = {}, first = 1, last = 0, followers = setmetatable({}, WEAK_KEYS), count = 0,
    idle_since = os.time(), names = 0}
  registry[key] = feed
  registered = registered + 1
  feeds.take(feed)
  if watcher then feed.watched = start_waiter(watcher) end
  return feed, true
end

-- `follower` (any table; its wake method, where it has one, is told of
-- new events) follows the feed.
function feeds.follow(feed, follower)
  if not feed.followers[follower] then
    feed.followers[follower] = true
    feed.count = feed.count + 1
  end
end

function feeds.unfollow(feed, follower)
  if feed.followers[follower] then
    feed.followers[follower] = nil
    feed.count = feed.count - 1
    if feed.count == 0 then feed.idle_since = os.time() end
  end
end

-- Ends a feed at once where nobody follows it and it counts nothing (one
-- made for a follower that then gave up).
function feeds.release(feed)
  if feed.count == 0 and not feed.counting then end_feed(feed) end
end

-- Keeps a feed of `daemon`'s `ifname` counting its events in
-- feeds.counts, whether anybody follows it or not, until its interface
-- leaves supstat.interfaces(): with a watcher its waiter takes them;
-- without one, feeds.pump() must be called now and then. False for a
-- daemon without monitors, a name no interface can have, or a full
-- registry.
function feeds.count_events(daemon, ifname, watcher)
  local feed = feeds.get(daemon, ifname, watcher)
  if not feed then return false end
  feed.counting, feed.counted = true, true
  return true
end

-- feeds.count_events for every interface of `found` (as
-- supstat.interfaces() gives them) whose daemon has monitors.
function feeds.count_found(found, watcher)
  for _, daemon in ipairs(supstat.daemons) do
    if feeds.MONITORS[daemon.name] then
      for _, ifname in ipairs(found[daemon.name] or {}) do feeds.count_events(daemon.name, ifname, watcher) end
    end
  end
end

-- Counts no more: every feed of this process goes as one nobody follows
-- (another process counts now).
function feeds.stop_counting()
  for _, feed in pairs(registry) do
    if feed.counting then
      feed.counting = false
      if feed.count == 0 then feed.idle_since = os.time() end
    end
  end
end

-- Takes what the monitors of the feeds without the waiter have (a host
-- without a watcher calls it now and then).
function feeds.pump()
  for _, feed in pairs(registry) do
    if not feed.watched then feeds.take(feed) end
  end
end

-- How many feeds this process holds (each a monitor).
function feeds.open()
  return registered
end

return feeds
