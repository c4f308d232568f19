-- For haproxy's lua-load (or lua-load-per-thread): three HTTP services.
-- supstat_status answers GET ...?ifname=IF as supstat_http.lua says;
-- supstat_events streams daemons' events as supstat_sse.lua says
-- (?ifname=IF[&daemon=hostapd] or ?follow=DAEMON:IF,...); supstat_metrics
-- answers /metrics with every interface's series in Prometheus's text
-- format (supstat_metrics.lua), each interface's events counted by a feed
-- of this state's that the task below takes. All of them wait in
-- core.msleep, which yields to haproxy: no thread is held and the watchdog
-- is never woken. haproxy's Lua cannot wait for a descriptor, so a stream
-- looks for events as supstat_sse.lua does without a watcher: within
-- 200 ms of the daemon's event. supstat.cfg beside this file says how to
-- add them to Debian's haproxy.
local http = require "supstat_http"
local sse = require "supstat_sse"
local feeds = require "supstat_feeds"
local metrics = require "supstat_metrics"
local supstat = require "supstat"

local function sleep(seconds)
  core.msleep(math.ceil(seconds * 1000))
end

local function answer(applet, code, body)
  applet:set_status(code)
  for name, value in pairs(http.HEADERS) do applet:add_header(name, value) end
  applet:add_header("Content-Length", tostring(#body))
  applet:start_response()
  applet:send(body)
end

core.register_service("supstat_status", "http", function(applet)
  answer(applet, http.respond(applet.qs, sleep))
end)

-- A scrape asks its questions all at once and sleeps between looks at
-- them: the time each look waited, from haproxy's clock.
local function sleep_a_while(_, most)
  local before = core.now()
  core.msleep(math.max(1, math.min(5, math.floor(most * 1000))))
  local after = core.now()
  return (after.sec - before.sec) + (after.usec - before.usec) / 1e6
end

core.register_service("supstat_metrics", "http", function(applet)
  local found = supstat.interfaces()
  feeds.count_found(found)
  -- The interfaces gone since this state scraped them told as down.
  local body = metrics.scrape({interfaces = found, gone = metrics.remember(found), events = feeds.counts,
    wait = sleep_a_while})
  applet:set_status(200)
  for name, value in pairs(metrics.HEADERS) do applet:add_header(name, value) end
  applet:add_header("Content-Length", tostring(#body))
  applet:start_response()
  applet:send(body)
end)

core.register_service("supstat_events", "http", function(applet)
  local stream, code, body = sse.open(applet.qs)
  if not stream then return answer(applet, code, body) end
  applet:set_status(200)
  for name, value in pairs(sse.HEADERS) do applet:add_header(name, value) end
  applet:start_response()
  -- haproxy sends the headers only with the first data: a comment line
  -- at once, so that the browser's stream opens now and not with the
  -- first event (or the keep-alive comment 15 s on).
  applet:send(": open\n\n")
  -- haproxy ends the service when its client goes, without returning
  -- here: the collector closes the stream then (supstat_sse.lua), and the
  -- task below collects while streams are open.
  stream:run(function(text)
    applet:send(text)
    return true
  end, sleep)
end)

-- A stream whose client went is garbage at once but, in a Lua state that
-- allocates little, would wait long for the collector: while any stream
-- is open, a full collection every two seconds closes those that went;
-- their monitors are closed a few seconds after the last stream of each
-- (feeds.sweep), unless another stream comes.
core.register_task(function()
  while true do
    core.msleep(2000)
    if sse.streams_open() > 0 then collectgarbage() end
    feeds.sweep()
  end
end)

-- The feeds that count events for /metrics have no waiter here: their
-- monitors are read every 200 ms.
core.register_task(function()
  while true do
    core.msleep(200)
    feeds.pump()
  end
end)
