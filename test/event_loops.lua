-- The query object in the event loops users run it in: cqueues and luv
-- (libuv), through the module's own helpers (lua/), each loop behind the
-- calls of its adapter (loop_cqueues.lua, loop_luv.lua). Plain Lua, 5.1
-- to 5.4 and LuaJIT, without busted or luaposix; the stand-in daemon is
-- started through the shell.
--
--   event_loops.lua cqueues|luv
-- Run through fixtures/run-isolated, with SUPSTAT_BUILD_DIR and SUPSTAT_SOURCE_DIR.
assert(os.getenv("SUPSTAT_ISOLATED") == "1", "run through fixtures/run-isolated")
local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
local source_dir = assert(os.getenv("SUPSTAT_SOURCE_DIR"))
local loop_name = assert(arg[1], "usage: event_loops.lua cqueues|luv")
package.cpath = build_dir .. "/?.so;" .. package.cpath
package.path = source_dir .. "/lua/?.lua;" .. package.path

local cases = require "cases"
local DAEMON_DIR = cases.DAEMON_DIR
local QUERIES = 100

package.path = source_dir .. "/fixtures/?.lua;" .. package.path
local stand_in = require "stand_in"
local unpack = table.unpack or unpack
local loop = require("loop_" .. loop_name)
local now = loop.now

-- The stand-in at `path` with the stand-in's options as one string.
local function start_daemon(path, options)
  local words = {}
  for word in options:gmatch("%S+") do words[#words + 1] = word end
  return stand_in.start(path, unpack(words))
end
local stop_daemon = stand_in.stop

local hex = stand_in.hex

-- ask_all(ifnames): asks every name at once in one loop; gives the list
-- of results ({fields} or {nil, message}), the seconds the whole loop
-- took, and the shortest and the longest any one call took from its start
-- (making the others' sockets comes before the last one starts).
local function ask_all(ifnames)
  local results, start, shortest, longest = {}, now(), math.huge, 0
  for i, ifname in ipairs(ifnames) do
    -- The longest of the calls' own time (cases.own_clock), the shortest
    -- of their wall time: a wait that ended on time is never short.
    loop.ask_timed(ifname, function(seconds, wall, ...)
      results[i] = {...}
      shortest, longest = math.min(shortest, wall), math.max(longest, seconds)
    end)
  end
  loop.run()
  return results, now() - start, shortest, longest
end

local failed = 0
local function check(name, f)
  local ok, message = pcall(f)
  local listing = io.popen("ls -A /tmp")
  local left = listing:read("*a")
  listing:close()
  if ok and left ~= "" then ok, message = false, "left under /tmp: " .. left end
  print((ok and "ok - " or "not ok - ") .. loop_name .. ": " .. name .. (ok and "" or ": " .. tostring(message)))
  if not ok then
    failed = failed + 1
    -- What a failed check left, so that the next one starts clean.
    stand_in.stop_all()
    collectgarbage()
    os.execute("rm -rf /tmp/* /tmp/.[!.]*")
  end
end

local function names(n, ifname)
  local list = {}
  for i = 1, n do list[i] = ifname end
  return list
end

check(QUERIES .. " queries to a daemon that holds each 200 ms are answered in one wait", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "--hold 200 --answer " .. hex("wpa_state=COMPLETED\n"))
  local results, took = ask_all(names(QUERIES, "wlan0"))
  local requests = stop_daemon(daemon)
  for i = 1, QUERIES do
    assert(results[i] and results[i][1] and results[i][1].wpa_state == "COMPLETED", "query " .. i)
  end
  assert(requests == QUERIES, requests .. " requests")
  assert(took >= 0.18 and took < 0.6 * cases.LIMIT, "took " .. took .. " s")
end)

check(QUERIES .. " queries to a silent daemon all end with the empty table at the second", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "")
  local results, _, shortest, longest = ask_all(names(QUERIES, "wlan0"))
  stop_daemon(daemon)
  for i = 1, QUERIES do
    assert(results[i] and results[i][1] and next(results[i][1]) == nil, "query " .. i)
  end
  -- Each within the window of its own second.
  local low, high = cases.window(cases.LIMIT)
  assert(shortest >= low and longest <= high, "took " .. shortest .. " to " .. longest .. " s")
end)

check("queries whose requests wait for room in a full queue are answered", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "--fill --read-after 200 --answer " .. hex("a=1\n"))
  local results, took = ask_all(names(QUERIES, "wlan0"))
  stop_daemon(daemon)
  for i = 1, QUERIES do assert(results[i][1] and results[i][1].a == "1", "query " .. i) end
  assert(took < 0.9 * cases.LIMIT, "took " .. took .. " s")
end)

check("a daemon that cannot be reached gives nil and the message", function()
  local results = ask_all({"absent0", "absent1"})
  for i = 1, 2 do assert(results[i][1] == nil and results[i][2] == cases.FAILURE) end
end)

-- Each query closes its socket as it finishes, so the next one gets the
-- same descriptor number while the loop may still know the old one.
check("back-to-back queries that reuse one descriptor number, beside a slow one", function()
  local fast = start_daemon(DAEMON_DIR .. "/wlan0", "--answer " .. hex("n=1\n"))
  local slow = start_daemon(DAEMON_DIR .. "/wlan1", "--hold 300 --answer " .. hex("n=2\n"))
  local results = {fast = 0}
  loop.ask("wlan1", function(fields) results.slow = fields end)
  local left = 200
  local function next_one()
    loop.ask("wlan0", function(fields)
      if fields.n == "1" then results.fast = results.fast + 1 end
      left = left - 1
      if left > 0 then next_one() end
    end)
  end
  next_one()
  loop.run()
  stop_daemon(fast)
  stop_daemon(slow)
  assert(results.fast == 200, tostring(results.fast) .. " answered")
  assert(results.slow and results.slow.n == "2", "the slow one")
end)

-- Counts the calls of the method `name` of every object of the metatable
-- `class` (supstat.query, supstat.monitor) while f() runs.
local function counting_calls(class, name, f)
  local methods = debug.getregistry()[class].__index
  local method, turns = methods[name], 0
  methods[name] = function(...) turns = turns + 1 return method(...) end
  local ok, message = pcall(f)
  methods[name] = method
  assert(ok, message)
  return turns
end
local function counting_results(f) return counting_calls("supstat.query", "result", f) end

-- A query given up while the loop waits for it: the wait ends at once with
-- nil and "closed", after a turn or two; it never spins.
check("a query closed from elsewhere ends its wait with nil and \"closed\"", function()
  local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "")
  local result, took
  local turns = counting_results(function()
    local q = assert(require("supstat").query("wlan0"))
    local start = now()
    loop.ask(q, function(...) result = {...} took = now() - start end)
    -- Closed from a timer of the loop's, as a caller's other task would.
    loop.after(0.1, function() q:close() end)
    loop.run()
  end)
  stop_daemon(daemon)
  assert(result and result[1] == nil and result[2] == "closed", "results: " .. tostring(result and result[2]))
  assert(turns <= 4, turns .. " turns")
  assert(took < loop.CLOSE_SEEN_WITHIN, "took " .. took .. " s")
end)

local have_posix, unistd = pcall(require, "posix.unistd")
if have_posix then
  local wait = require "posix.sys.wait"
  check("a query made before a fork ends its wait in the child with nil and \"closed\"", function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "")
    local q = assert(require("supstat").query("wlan0"))
    local pid = assert(unistd.fork())
    if pid == 0 then
      local result
      local turns = counting_results(function()
        loop.ask(q, function(...) result = {...} end)
        loop.run()
      end)
      unistd._exit((result and result[1] == nil and result[2] == "closed" and turns <= 2) and 0 or 1)
    end
    local _, _, status = wait.wait(pid)
    q:close()
    stop_daemon(daemon)
    assert(status == 0, "the child's wait: status " .. tostring(status))
  end)
end

local ap, peer = os.getenv("SUPSTAT_AP_IFNAME"), os.getenv("SUPSTAT_PEER_IFNAME")

-- Monitors, through the event helpers: watch(monitors, f) runs one loop
-- in which f(i, text, level) gets each event of monitor i and returns true
-- to have it closed; the loop ends when every monitor is closed.
local function watch(monitors, f)
  for i, m in ipairs(monitors) do
    local stop
    stop = loop.watch(m, function(text, level)
      if f(i, text, level) then stop() end
    end)
  end
  loop.run()
end

-- Monitors of one interface in one loop: more than share one attachment.
local MANY = 1000

if not ap then
  local supstat = require "supstat"
  check(MANY .. " monitors in one loop hear each event at once, and a new daemon after the old one's end",
    function()
      local path = DAEMON_DIR .. "/wlan0"
      local daemon = start_daemon(path, "--monitor --every 100")
      local monitors, heard, latest, ticks = {}, {}, 0, 0
      for i = 1, MANY do
        monitors[i] = assert(supstat.monitor("wlan0"))
        heard[i] = {}
      end
      local fd = monitors[1]:fd()
      local restarted
      watch(monitors, function(i, text, level)
        local sent = tonumber(text:match("^TICK (%d+)$"))
        if sent then
          latest = math.max(latest, now() - sent / 1e9)
          text = "TICK"
          ticks = ticks + 1
        end
        local seen = heard[i]
        if seen[#seen] ~= text then seen[#seen + 1] = text end
        assert(level == (sent and 3 or nil), text .. ": level " .. tostring(level))
        if ticks == 2 * MANY and not restarted then
          -- Two ticks each, about: a new daemon in its place.
          restarted = now()
          stop_daemon(daemon)
          daemon = start_daemon(path, "--monitor --every 100")
        end
        return #seen == 4
      end)
      local took = now() - restarted
      -- A DETACH that found the daemon's queue full is lost (close() does
      -- not wait); the daemon then drops that monitor at its next send,
      -- which finds no socket: a tick later.
      os.execute("sleep 0.3")
      stop_daemon(daemon)
      for i = 1, MANY do
        assert(table.concat(heard[i], " ") == "TICK MONITOR-DETACHED MONITOR-ATTACHED TICK",
          "monitor " .. i .. ": " .. table.concat(heard[i], " "))
      end
      assert(latest < 0.1 * cases.LIMIT, "an event was read " .. latest .. " s after it was sent")
      -- Told at once by the kernel, looked for again a second later.
      assert(took < 1.5, "attached again " .. took .. " s after the restart")
      assert(monitors[1]:fd() == nil and fd, "closed")
      assert(daemon.attached == 0, daemon.attached .. " still attached")
    end)

  check("a daemon sending events without end holds the loop no longer than a few milliseconds", function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "--monitor --flood 1500 --flood-text " .. hex("<3>FLOOD"))
    local m = assert(supstat.monitor("wlan0"))
    local events, worst, last = 0, 0, now()
    -- Each event costs its reader some work: the senders keep ahead.
    local function take()
      events = events + 1
      for _ = 1, 2000 do end
    end
    -- A timer of the loop every 10 ms beside the monitor's helper: the
    -- longest gap between its turns is how long the loop was held.
    local function turn()
      local t = now()
      worst = math.max(worst, t - last)
      last = t
    end
    local stop, start = loop.watch(m, take), now()
    loop.every(0.01, function()
      turn()
      if now() - start < 1 then return false end
      stop()
      return true
    end)
    loop.run()
    stop_daemon(daemon)
    assert(events > 1000, events .. " events read")
    assert(worst < 0.05 * cases.LIMIT, "the loop was held " .. worst .. " s")
  end)

  -- Idle monitors, one and many: each is looked at when it is made and,
  -- those of the interface's first attachment, when its check is due
  -- after 6 s of silence and when the answer comes; the daemon is asked
  -- ATTACH and DETACH once for each attachment of up to 100 monitors, and
  -- the one check.
  for _, count in ipairs({1, MANY}) do
    check(count .. " idle monitors wake the loop only for their attachment's check, asked once in 6 s", function()
      local daemon = start_daemon(DAEMON_DIR .. "/wlan0", "--monitor")
      local monitors = {}
      for i = 1, count do monitors[i] = assert(supstat.monitor("wlan0")) end
      local start = now()
      local reads = counting_calls("supstat.monitor", "read", function()
        local stops = {}
        for i, m in ipairs(monitors) do stops[i] = loop.watch(m, function() end) end
        loop.after(10, function() for _, stop in ipairs(stops) do stop() end end)
        loop.run()
      end)
      local took = now() - start
      local requests = stop_daemon(daemon)
      local attachments = math.ceil(count / 100)
      assert(took >= 10 and took < 10.5, "the loop ran " .. took .. " s")
      -- (A loop that wakes a millisecond early looks once more.)
      assert(reads >= count and reads <= 5 * count, reads .. " reads in 10 s")
      -- The first attachment checks the daemon for all of them.
      assert(requests == 2 * attachments + 1, requests .. " requests in 10 s")
    end)
  end

  check(MANY .. " monitors made in a loop, then read in one loop, read every event of bursts the daemon sent",
      function()
    local daemon = start_daemon(DAEMON_DIR .. "/wlan0",
      "--monitor --every 100 --burst 20 --answer " .. hex("wpa_state=COMPLETED\n"))
    local monitors, ticks, clients, detached, latest, last_tick = {}, {}, {}, 0, 0, 0
    for i = 1, MANY do
      monitors[i] = assert(supstat.monitor("wlan0"))
      ticks[i] = {}
    end
    -- None read yet: the daemon still answers others.
    assert(supstat.status("wlan0").wpa_state == "COMPLETED", "status() while the monitors wait")
    local stops = {}
    for i, m in ipairs(monitors) do
      stops[i] = loop.watch(m, function(text)
        local sent = tonumber(text:match("^TICK (%d+)$"))
        if sent then latest = math.max(latest, now() - sent / 1e9) end
        -- The burst events each monitor read, by their tick, and the
        -- daemon's client (the attachment) they came to.
        local tick, client = text:match("^BURST (%d+) %d+ (%d+)")
        if tick then
          tick = tonumber(tick)
          ticks[i][tick] = (ticks[i][tick] or 0) + 1
          clients[i] = tonumber(client)
          last_tick = math.max(last_tick, tick)
        end
        if text == "MONITOR-DETACHED" then detached = detached + 1 end
      end)
    end
    -- The daemon stopped after 3 s, so that the monitors have a second to
    -- read what it sent before they close; it goes on as they close, to
    -- take their DETACH.
    loop.after(3, function() stand_in.signal(daemon, "STOP") end)
    loop.after(4, function()
      stand_in.signal(daemon, "CONT")
      for _, stop in ipairs(stops) do stop() end
    end)
    loop.run()
    local requests = stop_daemon(daemon)
    -- Every burst but the last one's (cut as the daemon stopped, or as the
    -- monitors closed), whole:
    -- every event of it that the daemon's sends got into the kernel for
    -- the monitor's attachment. (A loaded machine can leave the daemon's
    -- send refused for want of room; what it never sent no one can read.)
    local refused, short_reader = 0, nil
    for i = 1, MANY do
      local short = clients[i] and daemon.short[clients[i]] or {}
      for tick = 1, last_tick - 1 do
        local sent = short[tick] or 19
        refused = refused + 19 - sent
        if (ticks[i][tick] or 0) ~= sent and not short_reader then
          short_reader = string.format("monitor %d (client %s) read %d of the %d events of tick %d the daemon sent it",
            i, tostring(clients[i]), ticks[i][tick] or 0, sent, tick)
        end
      end
    end
    assert(last_tick >= daemon.ticks - 3, last_tick .. " of " .. daemon.ticks .. " ticks seen")
    assert(last_tick > 20, last_tick .. " ticks seen")
    assert(not short_reader, short_reader)
    -- What the daemon could not send is the machine's; the share, said.
    print(string.format("# %s: the daemon's sends refused for %d of %d burst events", loop_name, refused,
      MANY * 19 * (last_tick - 1)))
    assert(detached == 0, detached .. " MONITOR-DETACHED")
    assert(latest < 0.1 * cases.LIMIT, "the last reader read a tick " .. latest .. " s after it was sent")
    -- ATTACH and DETACH of each of 10 attachments, and the status().
    assert(requests == 21, requests .. " requests")
  end)
end

-- Inside the real-peer fixture: every question asked through the loop
-- gives what its blocking function gives.
if ap then
  local supstat = require "supstat"
  check("the questions to the real hostapd and wpa_supplicant give what their functions give", function()
    -- Every question of the module, of the daemon its name says.
    local asked = {{"auth9", "ap_status", supstat.ap_status}}
    for _, name in ipairs(supstat.questions) do
      asked[#asked + 1] = {supstat.questions[name] == "hostapd" and ap or peer, name, supstat[name]}
    end
    local results = {}
    for i, question in ipairs(asked) do
      loop.ask(question[1], function(...) results[i] = {...} end, question[2])
    end
    loop.run()
    -- The station's counters move between the calls: its names must match.
    local function shape(value)
      if type(value) ~= "table" then return value end
      local named = {}
      for name, field in pairs(value) do named[name] = type(field) == "table" and shape(field) or true end
      return named
    end
    for i, question in ipairs(asked) do
      local expected = {question[3](question[1])}
      local got = results[i]
      if question[2] == "ap_stations" or question[2]:match("mib$") then
        expected, got = {shape(expected[1])}, {shape(got[1])}
      end
      if question[2] == "status" or question[2] == "ap_stations" then
        assert(next(got[1]), question[2] .. " gave the empty table")
      end
      cases.expect(expected, got, question[1] .. " " .. question[2])
    end
  end)
end

-- The real daemons with many monitors: every event of reauthentications
-- (EAP-TLS, two ~870-byte certificate events among a dozen each) and of
-- networks added and removed, read by every monitor of both daemons.
if ap then
  local supstat = require "supstat"
  check(MANY .. " monitors of the real wpa_supplicant and " .. MANY / 10 ..
    " of hostapd read every event of 10 reauthentications and 20 networks added and removed", function()
    local ROUNDS = 10
    local clients, aps, counts, detached = {}, {}, {}, 0
    for i = 1, MANY do clients[i] = assert(supstat.monitor(peer)) end
    for i = 1, MANY / 10 do aps[i] = assert(supstat.ap_monitor(ap)) end
    -- Made, none read: both daemons still answer.
    assert(supstat.status(peer).wpa_state == "COMPLETED", "status() while the monitors wait")
    assert(supstat.ap_status(ap).state == "ENABLED", "ap_status() while the monitors wait")
    local done = "/run/supstat-rounds-done"
    os.remove(done)
    local cli = "wpa_cli -i " .. peer
    os.execute("(for i in $(seq " .. ROUNDS .. "); do " .. cli .. " reauthenticate; " ..
      "for j in 1 2; do id=$(" .. cli .. " add_network); " .. cli .. " remove_network $id; done; " ..
      "sleep 0.3; done; touch " .. done .. ") > /dev/null 2>&1 &")
    local stops = {}
    local function follow(m, key)
      counts[key] = {}
      stops[#stops + 1] = loop.watch(m, function(text)
        local name = text:match("^(CTRL%-EVENT%-[%u%-]+)")
        if name then counts[key][name] = (counts[key][name] or 0) + 1 end
        if text == "MONITOR-DETACHED" then detached = detached + 1 end
      end)
    end
    for i, m in ipairs(clients) do follow(m, "client" .. i) end
    for i, m in ipairs(aps) do follow(m, "ap" .. i) end
    local started = now()
    loop.every(0.1, function()
      local f = io.open(done)
      if not f and now() - started < 30 then return false end
      if f then f:close() end
      -- What the last round sent is read first.
      loop.after(0.5, function() for _, stop in ipairs(stops) do stop() end end)
      return true
    end)
    loop.run()
    assert(io.open(done), "the rounds did not end within 30 s")
    os.remove(done)
    local expected = {
      client = {["CTRL-EVENT-EAP-SUCCESS"] = ROUNDS, ["CTRL-EVENT-NETWORK-ADDED"] = 2 * ROUNDS,
                ["CTRL-EVENT-NETWORK-REMOVED"] = 2 * ROUNDS, ["CTRL-EVENT-EAP-PEER-CERT"] = 4 * ROUNDS},
      ap = {["CTRL-EVENT-EAP-SUCCESS"] = ROUNDS},
    }
    for key, seen in pairs(counts) do
      for name, want in pairs(expected[key:match("^%a+")]) do
        assert((seen[name] or 0) == want, key .. ": " .. tostring(seen[name]) .. " " .. name .. ", not " .. want)
      end
    end
    assert(detached == 0, detached .. " MONITOR-DETACHED")
    -- The monitors attached, asked and detached; the daemons still answer.
    assert(supstat.status(peer).wpa_state == "COMPLETED", "status() after")
  end)
end

print(string.format("%s, %s: %s", _VERSION, loop_name, failed == 0 and "all passed" or failed .. " failed"))
os.exit(failed == 0 and 0 or 1)
