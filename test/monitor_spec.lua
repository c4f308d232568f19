-- The monitor object against the real daemons: a wpa_supplicant of its own
-- on sup1, authenticated by the fixture's hostapd on auth1.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"
local signal = require "posix.signal"
local unpack = table.unpack or unpack

describe("#real_peers a monitor", function()
  local peers = require "real_peers"
  local daemon

  before_each(function()
    daemon = peers.start_supplicant("sup1", cases.DAEMON_DIR)
  end)
  after_each(function()
    peers.stop(daemon)
    assert.are.same({}, helper.tmp_entries(), "files left under /tmp")
  end)

  -- Reads events for up to `seconds`, until one whose text begins with
  -- `prefix`; returns every event read, as "LEVEL TEXT" lines, and the
  -- seconds until the one found (nil if none was).
  local function until_event(m, prefix, seconds)
    local seen, start = {}, helper.now()
    while helper.now() - start < seconds do
      local text, level = m:wait(seconds - (helper.now() - start))
      if text then
        seen[#seen + 1] = tostring(level) .. " " .. text
        if text:sub(1, #prefix) == prefix then return seen, helper.now() - start end
      end
    end
    return seen, nil
  end

  local function reauthenticate()
    assert.is_truthy(helper.run("wpa_cli -i sup1 reauthenticate"):match("OK"))
  end

  it("hears the EAP exchange of a reauthentication on both sides, at once", function()
    local m = assert(supstat.monitor("sup1"))
    local ap = assert(supstat.ap_monitor("auth1"))
    finally(function() m:close() ap:close() end)
    local address = helper.run("ip -o link show sup1"):match("link/ether (%S+)")
    reauthenticate()
    local seen, took = until_event(m, "CTRL-EVENT-EAP-SUCCESS", 5)
    assert.is_truthy(took, table.concat(seen, "\n"))
    assert.matches("^3 CTRL%-EVENT%-EAP%-STARTED", seen[1])
    assert.is_true(took < cases.LIMIT, "took " .. took .. " s")
    local ap_seen, ap_took = until_event(ap, "CTRL-EVENT-EAP-SUCCESS", 2)
    assert.is_truthy(ap_took, table.concat(ap_seen, "\n"))
    assert.are.equal("3 CTRL-EVENT-EAP-SUCCESS " .. address, ap_seen[#ap_seen])
    m:close()
    ap:close()
    m:close()
    assert.are.same({nil, "closed"}, {m:read()})
  end)

  it("says MONITOR-DETACHED and MONITOR-ATTACHED around a daemon killed and started again, on one descriptor",
    function()
      local m = assert(supstat.monitor("sup1"))
      finally(function() m:close() end)
      local fd = m:fd()
      peers.stop(daemon, signal.SIGKILL)
      local seen, took = until_event(m, "MONITOR-DETACHED", 5)
      assert.is_truthy(took, table.concat(seen, "\n"))
      assert.is_true(took <= 3.1, "noticed after " .. took .. " s")
      os.remove(cases.DAEMON_DIR .. "/sup1")
      daemon = peers.start_supplicant("sup1", cases.DAEMON_DIR)
      seen, took = until_event(m, "MONITOR-ATTACHED", 5)
      assert.is_truthy(took, table.concat(seen, "\n"))
      assert.are.equal(fd, m:fd())
      reauthenticate()
      seen = until_event(m, "CTRL-EVENT-EAP-SUCCESS", 5)
      assert.matches("^3 CTRL%-EVENT%-EAP%-SUCCESS", seen[#seen])
      m:close()
    end)

  it("hears CTRL-EVENT-TERMINATING, then MONITOR-DETACHED, after wpa_cli terminate", function()
    local m = assert(supstat.monitor("sup1"))
    finally(function() m:close() end)
    assert.is_nil(m:read())
    helper.run("wpa_cli -i sup1 terminate")
    local seen = until_event(m, "MONITOR-DETACHED", 5)
    assert.are.equal("nil MONITOR-DETACHED", seen[#seen])
    assert.matches("^3 CTRL%-EVENT%-TERMINATING", seen[#seen - 1])
    m:close()
  end)

  it("is detached by close(): the daemon hears DETACH and sends it nothing more", function()
    peers.stop(daemon)
    os.remove(cases.DAEMON_DIR .. "/sup1")
    daemon = peers.start_supplicant("sup1", cases.DAEMON_DIR, nil, true)
    local log = peers.dir .. "/sup1.log"
    -- How often the log says `pattern`, once it says so `n` times or
    -- 2 s have passed: the daemon takes a DETACH sent without waiting
    -- in its own time.
    local function said(pattern, n)
      local start = helper.now()
      local count
      repeat
        count = 0
        for line in io.lines(log) do if line:find(pattern) then count = count + 1 end end
        if count >= n then break end
        require("posix.time").nanosleep({tv_sec = 0, tv_nsec = 50000000})
      until helper.now() - start > 2
      return count
    end
    local m = assert(supstat.monitor("sup1"))
    assert.is_nil(m:wait(0.2))
    m:close()
    assert.are.same({}, helper.tmp_entries())
    reauthenticate()
    local first = assert(supstat.monitor("sup1"))
    finally(function() first:close() end)
    reauthenticate()
    assert.is_truthy(until_event(first, "CTRL-EVENT-EAP-SUCCESS", 5))
    first:close()
    assert.are.equal(2, said("monitor attached", 2), log)
    assert.are.equal(2, said("monitor detached", 2), log)
  end)

  it("gives nil and the message where there is no daemon to attach to", function()
    assert.are.same({nil, cases.FAILURE}, {supstat.monitor("sup9")})
    assert.are.same({nil, cases.HOSTAPD_FAILURE}, {supstat.ap_monitor("auth9")})
  end)
end)

-- The monitor against the stand-in in its monitor mode, which answers
-- ATTACH, DETACH, LEVEL and PING as the daemons do and sends events.
describe("a monitor #attachment #link", function()
  local ptime = require "posix.time"
  local socket_path = helper.daemon_dir .. "/wlan0"

  local function daemon(...)
    return helper.start_daemon(socket_path, "--monitor", ...)
  end

  after_each(helper.assert_nothing_left)

  -- Every event read within `seconds`, as "LEVEL TEXT" lines, and when
  -- each came (seconds from `start`, the process's own clock: helper.own_now).
  local function events_for(m, seconds, start)
    start = start or helper.own_now()
    local seen, at = {}, {}
    while helper.own_now() - start < seconds do
      local text, level = m:wait(seconds - (helper.own_now() - start))
      if text then
        seen[#seen + 1] = tostring(level) .. " " .. text
        at[#at + 1] = helper.own_now() - start
      end
    end
    return seen, at
  end

  -- The first event read whose text begins with `prefix`, within
  -- `seconds`, and the seconds from `start` until then.
  -- The first event of `prefix` within `seconds` of `start` (now unless
  -- given), both on the process's own clock (helper.own_now): its text,
  -- level and when it came.
  local function first(m, prefix, seconds, start)
    start = start or helper.own_now()
    while helper.own_now() - start < seconds do
      local text, level = m:wait(seconds - (helper.own_now() - start))
      if text and text:sub(1, #prefix) == prefix then return text, level, helper.own_now() - start end
    end
  end

  it("attaches without waiting, reads each event with its level at once, and close() detaches it", function()
    local d = daemon("--every", "100")
    local took, _, m = helper.timed(supstat.monitor, "wlan0")
    finally(function() m:close() end)
    assert.is_true(took < 0.01, "monitor() took " .. took .. " s")
    assert.are.equal("userdata", type(m))
    assert.are.same({nil}, {m:read()})
    local fd = m:fd()
    assert.are.equal(fd, m:pollfd())
    assert.are.equal("r", m:events())
    assert.are.equal(1, #helper.tmp_entries())
    local ticks = 0
    for _ = 1, 5 do
      local text, level = m:wait(cases.LIMIT)
      local sent = tonumber(text:match("^TICK (%d+)$"))
      assert.is_truthy(sent, text)
      assert.are.equal(3, level)
      local late = helper.now() - sent / 1e9
      assert.is_true(late < 0.02 * cases.LIMIT, "read " .. late .. " s after it was sent")
      ticks = ticks + 1
    end
    assert.are.equal(5, ticks)
    -- read() gives what waits and never waits itself.
    local t, count = helper.timed(function()
      local n = 0
      for _ = 1, 1000 do if m:read() then n = n + 1 end end
      return n
    end)
    assert.is_true(t < 0.05, "1000 reads took " .. t .. " s")
    assert.is_true(count <= 1, count .. " events in 1000 reads")
    assert.are.equal(fd, m:fd())
    m:close()
    m:close()
    assert.are.same({nil, "closed"}, {m:read()})
    assert.are.same({nil, "closed"}, {m:wait(1)})
    assert.is_nil(m:fd())
    assert.are.same({}, helper.tmp_entries())
    helper.stop_daemon(d)
    assert.are.equal(0, d.attached)
  end)

  it("gives nil and the message where no daemon listens, and refuses names as status() does", function()
    assert.are.same({nil, cases.FAILURE}, {supstat.monitor("wlan0")})
    assert.are.same({nil, cases.HOSTAPD_FAILURE}, {supstat.ap_monitor("wlan0")})
    for _, name in ipairs({"", "../wlan0", "wl/an0", "a:b", string.rep("x", 16)}) do
      assert.has_error(function() supstat.monitor(name) end)
      assert.has_error(function() supstat.ap_monitor(name) end)
    end
    assert.are.same({}, helper.tmp_entries())
  end)

  it("never hands over a datagram forged by root, uid 101 or nobody, attached or while its daemon is gone #realtime",
      function()
    local d = daemon("--every", "100")
    local m = assert(supstat.monitor("wlan0"))
    finally(function() m:close() end)
    assert.is_truthy(first(m, "TICK", 1))
    local client = "/tmp/" .. helper.tmp_entries()[1]
    local function forge()
      for _, prefix in ipairs({"", "setpriv --reuid=101 --regid=101 --clear-groups",
                               "setpriv --reuid=65534 --regid=65534 --clear-groups"}) do
        local script = "local s = require 'posix.sys.socket' " ..
          "local fd = s.socket(s.AF_UNIX, s.SOCK_DGRAM, 0) " ..
          "io.write(tostring(s.sendto(fd, '<3>FORGED', {family = s.AF_UNIX, path = '" .. client .. "'})))"
        local output = helper.run(prefix .. " " .. helper.lua .. " -e \"" .. script .. "\"")
        assert.are.equal("nil", output, prefix .. ": the forged datagram was taken")
      end
    end
    forge()
    helper.stop_daemon(d)
    forge()
    daemon("--every", "100")
    forge()
    local seen = events_for(m, 3.5)
    for _, line in ipairs(seen) do assert.is_nil(line:find("FORGED", 1, true), line) end
    -- The old daemon's last ticks may come first (they were sent before
    -- it went, while the forging took its time), then its loss, then the
    -- new daemon's attachment and ticks.
    local detached, attached
    for i, line in ipairs(seen) do
      if line == "nil MONITOR-DETACHED" and not detached then detached = i end
      if line == "nil MONITOR-ATTACHED" then attached = i end
    end
    assert.is_truthy(detached, table.concat(seen, "\n"))
    for i = 1, detached - 1 do assert.matches("^3 TICK", seen[i]) end
    assert.is_truthy(attached and attached > detached, table.concat(seen, "\n"))
    assert.matches("^3 TICK", seen[#seen])
  end)

  -- How the link's loss is noticed, with a monitor that honours nothing
  -- but its own wait: a daemon's end at once (the kernel tells of its
  -- process), a socket closed as its file goes at once (the kernel tells
  -- of the file: 300 ms after the daemon's start), a stopped one by the
  -- check after 6 s of silence, which goes unanswered for a second.
  local losses = {
    {name = "stopped (SIGSTOP), after 7 s of silence", seconds = 7, from_silence = true,
     lose = function(d) helper.stand_in.signal(d, "STOP") end},
    {name = "stopped by SIGTERM, its socket removed, at once",
     lose = function(d) helper.stop_daemon(d) end},
    {name = "that closes its socket and removes the file while its process goes on, at once",
     options = {"--close-after", "300"}, seconds = 0.3, lose = function() end},
    {name = "killed, at once, and attaches to a new daemon at its path",
     lose = function(d) helper.stand_in.signal(d, "KILL") end,
     restart = function()
       os.remove(socket_path)
       return daemon("--every", "300")
     end},
  }
  for _, case in ipairs(losses) do
    it("notices a daemon " .. case.name .. ", and says so once #realtime", function()
      local d = daemon(unpack(case.options or {}))
      local start = helper.own_now()
      local m = assert(supstat.monitor("wlan0"))
      finally(function() m:close() end)
      assert.are.same({nil}, {m:wait(0.05)})
      local timeout = m:timeout()
      assert.is_true(timeout > 0.9 * 6 and timeout <= 6, "timeout " .. timeout)
      -- A stopped daemon from its last word (its OK, read in the wait:
      -- the check is due 6 s after it).
      if case.from_silence then start = helper.own_now() + m:timeout() - 6 end
      case.lose(d)
      -- A gone daemon from the moment it went.
      if not case.seconds then start = helper.own_now() end
      local text, level, took = first(m, "MONITOR-", (case.seconds or 0) + 1, start)
      assert.are.same({"MONITOR-DETACHED", nil}, {text, level})
      if case.seconds then
        helper.assert_took(took, case.seconds)
      else
        assert.is_true(took < 0.05, string.format("noticed after %.3f s", took))
      end
      if case.restart then
        case.restart()
        local seen = events_for(m, 1.5)
        assert.are.equal("nil MONITOR-ATTACHED", seen[1], table.concat(seen, "\n"))
        assert.matches("^3 TICK", seen[2])
      else
        assert.are.same({}, (events_for(m, 2.5)))
      end
      helper.stand_in.signal(d, "CONT")
    end)
  end

  it("of one interface, 250 of them, are all told of a daemon stopped by the one check of the first attachment open"
      .. " #realtime",
    function()
    local log = "/run/supstat-monitor-log"
    local d = daemon("--log", log)
    finally(function() os.remove(log) end)
    local monitors = {}
    for i = 1, 250 do monitors[i] = assert(supstat.monitor("wlan0")) end
    finally(function() for _, m in ipairs(monitors) do m:close() end end)
    helper.sleep(0.1)
    for _, m in ipairs(monitors) do assert.is_nil(m:read()) end
    -- The first hundred share the first attachment: once it is closed,
    -- a second later, the second checks for the third too, when the
    -- first's check was due (6 s after the daemon's last word, its OK).
    local start = helper.own_now() + monitors[250]:timeout() - 6
    helper.sleep(1)
    for i = 1, 100 do monitors[i]:close() end
    helper.stand_in.signal(d, "STOP")
    local text, _, took = first(monitors[250], "MONITOR-", 8, start)
    assert.are.equal("MONITOR-DETACHED", text)
    helper.assert_took(took, 7)
    for i = 101, 249 do assert.are.equal("MONITOR-DETACHED", (monitors[i]:read())) end
    -- The checks wait in the stopped daemon's queue: it logs them as it
    -- reads them once it runs again, which on a busy machine may take it
    -- a while; then a moment for any further one.
    local function checks()
      local count = 0
      for line in io.lines(log) do
        if line == helper.hex("LEVEL 3") then count = count + 1 end
      end
      return count
    end
    helper.stand_in.signal(d, "CONT")
    local deadline = helper.now() + 2 * cases.LIMIT
    while checks() == 0 and helper.now() < deadline do helper.sleep(0.01) end
    helper.sleep(0.2)
    helper.stop_daemon(d)
    assert.are.equal(1, checks())
  end)

  it("never attached by a daemon that does not answer ATTACH: said once, ATTACH asked again each 2 s #realtime",
      function()
    local log = "/run/supstat-monitor-log"
    local d = daemon("--answer-only", "0", "--log", log)
    finally(function() os.remove(log) end)
    local m = assert(supstat.monitor("wlan0"))
    finally(function() m:close() end)
    local start = helper.own_now()
    local text, level, took = first(m, "MONITOR-", 2, start)
    assert.are.same({"MONITOR-DETACHED", nil}, {text, level})
    helper.assert_took(took, cases.LIMIT)
    assert.are.same({}, (events_for(m, 4.5, start)))
    m:close()
    helper.stop_daemon(d)
    local requests = {}
    for line in io.lines(log) do requests[#requests + 1] = line end
    local ATTACH, DETACH = helper.hex("ATTACH"), helper.hex("DETACH")
    assert.are.same({ATTACH, ATTACH, ATTACH, DETACH}, requests)
  end)

  it("inherited by a forked child is closed there, leaving the parent's file and attachment be; "
      .. "the child's own attaches",
    function()
    local d = daemon("--every", "100")
    local m = assert(supstat.monitor("wlan0"))
    finally(function() m:close() end)
    assert.is_truthy(first(m, "TICK", 1))
    local child = helper.fork(function()
      local a, b = m:read()
      m:close()
      if not (a == nil and b == "closed" and m:fd() == nil) then return 1 end
      local own = supstat.monitor("wlan0")
      local tick = own and first(own, "TICK", 1)
      if own then own:close() end
      return tick and 0 or 2
    end)
    assert.are.equal(0, helper.wait_child(child))
    assert.are.equal(1, #helper.tmp_entries())
    assert.matches("^TICK", (first(m, "TICK", 1)))
    m:close()
    helper.stop_daemon(d)
    assert.are.equal(0, d.attached)
  end)

  it("works on a descriptor above 1023", function()
    daemon("--every", "100")
    local fd, text = helper.above_1023(function()
      local m = assert(supstat.monitor("wlan0"))
      local fd, text = m:fd(), m:wait(1)
      m:close()
      return fd, text
    end)
    assert.is_true(fd > 1023)
    assert.matches("^TICK", text)
  end)

  it("that falls behind its attachment's queue loses the oldest, says so, and goes on; the other loses nothing"
      .. " #realtime",
    function()
    local d = daemon("--every", "10", "--burst", "20")
    local fast, slow = assert(supstat.monitor("wlan0")), assert(supstat.monitor("wlan0"))
    finally(function() fast:close() slow:close() end)
    -- Some 5 KB every 10 ms: the 64 KiB queue holds about 120 ms of it.
    local seen_fast = events_for(fast, 1)
    local seen_slow = {}
    for _ = 1, 10000 do
      local text, level = slow:read()
      if not text then break end
      seen_slow[#seen_slow + 1] = tostring(level) .. " " .. text:sub(1, 16)
    end
    helper.stop_daemon(d)
    -- Every tick's 20 events, in order, for the one that read.
    local ticks, bursts = 0, 0
    for _, line in ipairs(seen_fast) do
      assert.is_nil(line:find("MONITOR-", 1, true), line)
      if line:match("^3 TICK") then ticks = ticks + 1 else bursts = bursts + 1 end
    end
    assert.is_true(ticks > 50, ticks .. " ticks")
    assert.is_true(bursts >= 19 * (ticks - 1), bursts .. " burst events for " .. ticks .. " ticks")
    -- The other: told first, then the newest that were kept.
    assert.are.equal("nil MONITOR-DETACHED", seen_slow[1])
    assert.are.equal("nil MONITOR-ATTACHED", seen_slow[2])
    local oldest = 0
    for i = 3, #seen_slow do
      oldest = tonumber(seen_slow[i]:match("^3 BURST (%d+)"))
      if oldest then break end
    end
    assert.is_true(oldest > 5, "kept from tick " .. oldest .. " on")
    assert.is_true(#seen_slow > 50 and #seen_slow < #seen_fast, #seen_slow .. " kept of " .. #seen_fast)
  end)

  it("holds nothing of 10,000 events unread: what the daemon dropped is said, then events flow again #realtime",
      function()
    daemon("--events", "10000", "--every", "200")
    local m = assert(supstat.monitor("wlan0"))
    finally(function() m:close() end)
    collectgarbage()
    local heap = collectgarbage("count")
    -- The caller reads nothing for longer than the ATTACH's answer may
    -- take: its OK waits at the head of the queue, and counts.
    ptime.nanosleep({tv_sec = 1, tv_nsec = 500000000})
    -- Whatever waits is the kernel's: the monitor holds no more than before.
    collectgarbage()
    assert.is_true(collectgarbage("count") - heap < 1, "the Lua heap grew")
    local seen = events_for(m, 4)
    local kept = 0
    while seen[kept + 1] == "3 EVENT-" .. (kept + 1) do kept = kept + 1 end
    assert.is_true(kept > 0 and kept < 10000, kept .. " events kept")
    assert.are.equal("nil MONITOR-DETACHED", seen[kept + 1])
    assert.are.equal("nil MONITOR-ATTACHED", seen[kept + 2])
    assert.matches("^3 TICK", seen[kept + 3])
    assert.matches("^3 TICK", seen[#seen])
  end)
end)

-- What a monitor connects to again after a loss: under the rules it was
-- made with, whatever took the daemon's path meanwhile.
describe("a monitor that connects again #attachment #link #client", function()
  local stat = require "posix.sys.stat"
  local socket_path = helper.daemon_dir .. "/wlan0"
  after_each(function()
    stat.chmod("/tmp", tonumber("1777", 8))
    helper.assert_nothing_left()
  end)

  -- The first event whose text is `text` within `seconds`, and when.
  local function told(m, text, seconds)
    local start = helper.now()
    while helper.now() - start < seconds do
      if m:wait(seconds - (helper.now() - start)) == text then return helper.now() - start end
    end
  end

  for _, case in ipairs({
    {"a socket another user bound at the daemon's path, its directory open to all",
      "setpriv --reuid=65534 --regid=65534 --clear-groups", function()
        assert(stat.chmod(helper.daemon_dir, tonumber("1777", 8)))
      end},
    {"a daemon in another network namespace, the monitor's address abstract", "unshare --net", function()
        -- /tmp that others may rename in: no client file, an abstract address.
        assert(stat.chmod("/tmp", tonumber("0777", 8)))
      end},
  }) do
    it("takes " .. case[1] .. " for no daemon, and attaches again when the daemon returns #realtime", function()
      local daemon = helper.start_daemon(socket_path, "--monitor")
      case[3]()
      local m = assert(supstat.monitor("wlan0"))
      finally(function() m:close() end)
      assert.is_nil(m:wait(0.2))
      local client = helper.tmp_entries()[1]
      helper.stop_daemon(daemon)
      assert.is_truthy(told(m, "MONITOR-DETACHED", 3.5))
      local impostor = helper.start_daemon_as(case[2], socket_path, "--monitor")
      assert.is_nil(told(m, "MONITOR-ATTACHED", 2.5))
      assert.are.equal(0, helper.stop_daemon(impostor), "requests the impostor got")
      if client then
        assert.are.equal(0, stat.stat("/tmp/" .. client).st_uid, "the client file's owner")
      end
      helper.start_daemon(socket_path, "--monitor")
      assert.is_truthy(told(m, "MONITOR-ATTACHED", 2.5))
      m:close()
    end)
  end
end)
