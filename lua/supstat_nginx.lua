-- nginx's way to wait for a daemon without holding its worker: the
-- blocking work runs in nginx's own thread pool (ngx.run_worker_thread,
-- nginx's Lua module 0.10.21 and later), named `supstat` in nginx.conf's
-- main context:
--
--   thread_pool supstat threads=16;
--
-- Where the pool is missing (an older module, or no thread_pool line),
-- every answer falls back to supstat_http's and supstat_sse's sleeping
-- waits, and says so once in the error log.
--
--   local nginx = require "supstat_nginx"
--   local code, body = nginx.respond(ngx.var.args)  -- supstat_http's answer
--   local stream = sse.open(ngx.var.args, nginx.watcher) -- supstat_sse's
--
-- A question runs whole in a pool thread (the module's own blocking call:
-- a station list of any length answers within its second); while every
-- thread of the pool is taken (THREADS, a silent daemon holds one for its
-- second) a request waits in ngx.sleep instead of queueing behind them.
-- The event streams' feeds have one waiter a worker, a timer that waits
-- in one pool thread for every monitor's descriptor at once (poll, at most
-- a second at a time) and wakes each feed's streams through a semaphore:
-- an event reaches the client within a few milliseconds, the idle feeds
-- wake the worker once a second together, and however many interfaces
-- are followed, the pool's other threads stay for the questions.
--
-- This file is also what the pool's threads load (its Lua VMs have none
-- of ngx's request API): nothing at its top level touches the request.
local nginx = {}

local POOL = "supstat"
-- Keep in step with the thread_pool line: the requests that may be in the
-- pool's threads at once, per worker.
nginx.THREADS = 16

local function ffi_calls()
  local ffi = require "ffi"
  if not pcall(ffi.typeof, "struct supstat_pollfd") then
    ffi.cdef [[
      struct supstat_pollfd { int fd; short events; short revents; };
      int poll(struct supstat_pollfd *fds, unsigned long nfds, int timeout);
      int pipe(int fds[2]);
      long read(int fd, void *buffer, unsigned long count);
      long write(int fd, const void *buffer, unsigned long count);
    ]]
  end
  return ffi
end

-- In a pool thread: waits until one of the descriptors of the array `fds`
-- is readable or `milliseconds` have passed; true when one is readable.
-- `wake`, where given, is the read end of the worker's pipe that ends the
-- wait early (a feed joined): what it holds is taken.
function nginx.readable(fds, milliseconds, wake)
  local ffi = ffi_calls()
  local count = #fds + (wake and 1 or 0)
  local descriptors = ffi.new("struct supstat_pollfd[?]", count)
  for i, fd in ipairs(fds) do
    descriptors[i - 1].fd, descriptors[i - 1].events = fd, 1 -- POLLIN
  end
  if wake then descriptors[count - 1].fd, descriptors[count - 1].events = wake, 1 end
  -- A signal's interruption (EINTR) ends the wait early: the caller asks
  -- again, as it does after every wait.
  local ready = ffi.C.poll(descriptors, count, milliseconds) > 0
  if wake and descriptors[count - 1].revents ~= 0 then
    local buffer = ffi.new("char[64]")
    ffi.C.read(wake, buffer, 64)
  end
  return ready
end

-- The rest runs in the worker's own Lua VM.
local in_pool, missing = 0, false

local function pool_missing(message)
  if not missing then
    missing = true
    ngx.log(ngx.ERR, "supstat: no thread pool '", POOL, "' (", tostring(message),
      "): answers wait in ngx.sleep instead")
  end
end

-- Runs module.name(...) in a pool thread: true and what it returned, or
-- false when there is no pool or every thread is taken.
local function in_thread(module, name, ...)
  if missing or in_pool >= nginx.THREADS then return false end
  in_pool = in_pool + 1
  local result = {ngx.run_worker_thread(POOL, module, name, ...)}
  in_pool = in_pool - 1
  if not result[1] then
    pool_missing(result[2])
    return false
  end
  return true, unpack(result, 2)
end

-- supstat_http's answer for a query string: the code and the body.
function nginx.respond(query_string)
  local http = require "supstat_http"
  local ran, code, body = in_thread("supstat_http", "respond_blocking", query_string or "")
  if ran then return code, body end
  return http.respond(query_string, ngx.sleep)
end

-- In a pool thread: supstat_metrics' scrape of the interfaces `found` the
-- worker listed, `gone` those it remembers, `events` its counts.
function nginx.scrape_in_pool(found, gone, events)
  return require("supstat_metrics").scrape({interfaces = found, gone = gone, events = events})
end

-- The events one worker counts for every worker's /metrics: in the shared
-- dictionary `supstat_events` (supstat.conf's lua_shared_dict), by
-- "e\tDAEMON\tIFNAME\tNAME"; "counter" holds the pid of the worker that
-- counts, for COUNTER_HOLD seconds at a time, renewed while it does.
local COUNTS, COUNTER_HOLD = "supstat_events", 90
local counting = false

local function counts_dictionary()
  return ngx.shared and ngx.shared[COUNTS]
end

-- Stops this worker's counting: its feeds count no more (another worker
-- took over, or none holds the dictionary).
local function stop_counting(feeds)
  counting = false
  feeds.on_count, feeds.on_end = nil, nil
  for _, by_ifname in pairs(feeds.counts) do
    for ifname in pairs(by_ifname) do by_ifname[ifname] = nil end
  end
  feeds.stop_counting()
end

-- Makes this worker the one that counts where none does (or it already
-- does): true when it counts.
local function take_counting(dictionary, feeds)
  local me = ngx.worker.pid()
  dictionary:add("counter", me, COUNTER_HOLD)
  if dictionary:get("counter") ~= me then
    if counting then stop_counting(feeds) end
    return false
  end
  dictionary:set("counter", me, COUNTER_HOLD)
  if not counting then
    counting = true
    feeds.on_count = function(daemon, ifname, name)
      if dictionary:get("counter") ~= me then return stop_counting(feeds) end
      dictionary:incr("e\t" .. daemon .. "\t" .. ifname .. "\t" .. name, 1, 0)
    end
    feeds.on_end = function(daemon, ifname)
      local prefix = "e\t" .. daemon .. "\t" .. ifname .. "\t"
      for _, key in ipairs(dictionary:get_keys(0)) do
        if key:sub(1, #prefix) == prefix then dictionary:delete(key) end
      end
    end
    -- The hold renewed while this worker lives and counts.
    ngx.timer.every(COUNTER_HOLD / 3, function(premature)
      if premature or not counting then return end
      if dictionary:get("counter") == me then dictionary:set("counter", me, COUNTER_HOLD) end
    end)
  end
  return true
end

-- The counts every worker reads: counts[daemon][ifname][name].
local function shared_counts(dictionary)
  local counts = {}
  for _, key in ipairs(dictionary:get_keys(0)) do
    local daemon, ifname, name = key:match("^e\t([^\t]*)\t([^\t]*)\t(.*)$")
    if daemon then
      counts[daemon] = counts[daemon] or {}
      counts[daemon][ifname] = counts[daemon][ifname] or {}
      counts[daemon][ifname][name] = dictionary:get(key)
    end
  end
  return counts
end

-- The /metrics answer's body (supstat_metrics): the scrape runs in a pool
-- thread, or without one waits in ngx.sleep. Every interface scraped gets
-- a feed that counts its events (supstat_feeds), so that
-- supstat_events_total counts them between scrapes: with the shared
-- dictionary supstat_events, one worker counts them there for every
-- worker's scrape (the first to scrape, another once it ends); without
-- it, each worker counts the events it saw since its first scrape.
function nginx.metrics()
  local metrics = require "supstat_metrics"
  local feeds = require "supstat_feeds"
  local supstat = require "supstat"
  feeds.log = nginx.log
  local found = supstat.interfaces()
  local dictionary, events = counts_dictionary(), feeds.counts
  if dictionary then
    if take_counting(dictionary, feeds) then feeds.count_found(found, nginx.watcher) end
    events = shared_counts(dictionary)
  else
    feeds.count_found(found, nginx.watcher)
  end
  -- The interfaces gone since this worker scraped them, remembered here:
  -- each pool thread has a Lua state of its own.
  local gone = metrics.remember(found)
  local ran, body = in_thread("supstat_nginx", "scrape_in_pool", found, gone, events)
  if ran then return body end
  return metrics.scrape({interfaces = found, gone = gone, events = events, wait = function(_, most)
    local start = ngx.now()
    ngx.sleep(math.min(0.005, most))
    ngx.update_time()
    return ngx.now() - start
  end})
end

-- supstat_http's answer to the one action, a scan (scan_blocking), run in
-- a pool thread, for a request from the page's own origin (scan_gate:
-- its Host, Origin and Sec-Fetch-Site; `hosts` the router's names, as
-- supstat.conf's $supstat_hosts gives them); without a pool, 503: a
-- daemon that does not answer would hold the worker for its second.
function nginx.scan(method, query_string, headers, hosts)
  local http = require "supstat_http"
  local ifname, code, body = http.scan_gate(method, query_string, headers, hosts)
  if not ifname then return code, body end
  local ran
  ran, code, body = in_thread("supstat_http", "scan_blocking", method, query_string or "")
  http.scan_done(ifname)
  if ran then return code, body end
  return 503, http.json({error = "a scan needs nginx's thread pool"})
end

-- The worker's pipe that ends the waiter's wait in the pool early: {read
-- end, write end}, made once; false where none can be made. `woken` while
-- a byte is in it.
local wake_fds, woken = nil, false
local function wake_pipe()
  if wake_fds == nil then
    local ffi = ffi_calls()
    local fds = ffi.new("int[2]")
    wake_fds = ffi.C.pipe(fds) == 0 and {fds[0], fds[1]} or false
  end
  return wake_fds
end

-- A line for the error log (supstat_feeds' `log`, at most one a minute of a
-- kind): at the error level, which nginx logs as it is set up.
function nginx.log(text)
  ngx.log(ngx.ERR, text)
end

-- supstat_feeds' watcher, and supstat_sse's (see there): waits in the
-- pool, wakes through
-- ngx.semaphore, runs the feed's wait in a timer.
nginx.watcher = {
  start = function(run)
    local ok, failure = ngx.timer.at(0, function(premature)
      if not premature then run() end
    end)
    if not ok then ngx.log(ngx.ERR, "supstat: no timer for an event stream: ", failure) end
    return ok
  end,
  readable = function(fds, seconds)
    if ngx.worker.exiting() then return nil end
    local wake = wake_pipe()
    woken = false
    local ran, ready = in_thread("supstat_nginx", "readable", fds, math.ceil(seconds * 1000), wake and wake[1])
    if not ran then return nil end
    return ready
  end,
  -- Ends the waiter's wait at once: a feed joined, whose descriptor the
  -- wait does not hold yet.
  wake = function()
    local wake = wake_pipe()
    if wake and not woken then
      woken = true
      ffi_calls().C.write(wake[2], "w", 1)
    end
  end,
  sleep = ngx and ngx.sleep,
  signal = function()
    local semaphore = require("ngx.semaphore").new()
    return {
      wait = function(seconds) return semaphore:wait(seconds) end,
      post = function()
        local waiting = -semaphore:count()
        if waiting > 0 then semaphore:post(waiting) end
      end,
    }
  end,
}

return nginx
