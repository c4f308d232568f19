local unpack = table.unpack or unpack
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"
local unistd = require "posix.unistd"
local signal = require "posix.signal"
local ptime = require "posix.time"
local dirent = require "posix.dirent"
local stat = require "posix.sys.stat"

local socket_path = helper.daemon_dir .. "/wlan0"

local sleep = helper.sleep

-- Sends SIGUSR1 to this process every millisecond for `seconds`, from a
-- child; runs `f` meanwhile and returns what it returns, once the storm is
-- over. The signals are caught by a handler of C (counted_signal): a Lua
-- handler runs from a hook, and LuaJIT may run it as the call returns,
-- where it has been seen to add a result to the call's.
local counted = require "counted_signal"
local function under_signal_storm(seconds, f)
  counted.catch(signal.SIGUSR1)
  local parent = unistd.getpid()
  local storm = helper.fork(function()
    local finish = helper.now() + seconds
    while helper.now() < finish do
      signal.kill(parent, signal.SIGUSR1)
      ptime.nanosleep({tv_sec = 0, tv_nsec = 1000000})
    end
    return 0
  end)
  -- Timed on the wall clock alone: reading the scheduler's statistics
  -- under the storm's hook-run handler breaks LuaJIT's state (seen under
  -- the sanitizers); one process, so the wall time is the call's.
  local start = helper.now()
  local results = {(function(...) return helper.now() - start, select("#", ...), ... end)(f())}
  assert.are.equal(0, helper.wait_child(storm))
  counted.release(signal.SIGUSR1)
  assert.is_true(counted.count() > 0, "no signal arrived")
  return unpack(results, 1, 4)
end

-- Every row of the timing table under a storm of signals that lasts past
-- the call: signals neither cut a wait short nor stretch it. (The rows
-- without signals are checks of behaviours.lua.)
describe("the time a call takes #wait #exchange", function()
  after_each(helper.assert_nothing_left)

  for _, case in ipairs(cases.timing) do
    it("with " .. case.name .. ", under signals: "
        .. (next(case.fields) and "the reply" or "the empty table and \"no answer\"") .. " #realtime",
      function()
        local daemon = helper.start_timing_daemon(socket_path, case)
        local before = helper.queued(daemon.pid)
        local elapsed, count, result, message = under_signal_storm(case.seconds + 0.3 * cases.LIMIT,
          function() return supstat.status("wlan0") end)
        local silent = next(case.fields) == nil
        -- A reply the daemon sent late for want of a processor is late by
        -- the daemon's doing.
        if not silent then elapsed = elapsed - (helper.queued(daemon.pid) - before) end
        assert.are.equal(silent and 2 or 1, count)
        assert.are.same(case.fields, result)
        assert.are.equal(silent and "no answer" or nil, message)
        helper.assert_took(elapsed, case.seconds)
      end)
  end
end)

-- The questions beside status(), to a silent daemon under the same storm.
describe("the time a question takes #wait #exchange", function()
  after_each(helper.assert_nothing_left)

  for _, case in ipairs({{"signal", cases.DAEMON_DIR}, {"ap_status", cases.HOSTAPD_DIR},
      {"ap_stations", cases.HOSTAPD_DIR}}) do
    it("with a daemon that never answers, under signals: " .. case[1] .. "() gives the empty table and \"no answer\""
        .. " #realtime",
        function()
      helper.start_daemon(case[2] .. "/wlan0")
      local elapsed, count, result, message = under_signal_storm(1.3 * cases.LIMIT,
        function() return supstat[case[1]]("wlan0") end)
      assert.are.equal(2, count)
      assert.are.same({}, result)
      assert.are.equal("no answer", message)
      helper.assert_took(elapsed, cases.LIMIT)
    end)
  end
end)

describe("the client socket #client", function()
  after_each(helper.assert_nothing_left)

  it("works with 1,100 descriptors open, for status(), signal() and ap_stations()", function()
    helper.start_daemon(socket_path, "--answer", helper.hex("wpa_state=COMPLETED\n"), "--delay", "50")
    helper.start_daemon(cases.HOSTAPD_DIR .. "/wlan0", "--stations", "3")
    local ok, result, signal_ok, signal_result, stations_ok, stations = helper.above_1023(function()
      local ok, result = pcall(supstat.status, "wlan0")
      local signal_ok, signal_result = pcall(supstat.signal, "wlan0")
      local stations_ok, stations = pcall(supstat.ap_stations, "wlan0")
      return ok, result, signal_ok, signal_result, stations_ok, stations
    end)
    assert.is_true(ok, tostring(result))
    assert.are.same({wpa_state = "COMPLETED"}, result)
    assert.is_true(signal_ok, tostring(signal_result))
    assert.are.same({wpa_state = "COMPLETED"}, signal_result)
    assert.is_true(stations_ok, tostring(stations))
    assert.is_truthy(stations[(cases.station(2))])
  end)

  it("is closed on exec", function()
    helper.start_daemon(socket_path, "--answer", helper.hex("a=1\n"), "--delay", "500")
    local parent = unistd.getpid()
    -- Watches this process's descriptors during the call; exits 0 when it
    -- sees a socket with close-on-exec, 1 without, 2 if it sees none.
    local watcher = helper.fork(function()
      local finish = helper.now() + 1.5
      while helper.now() < finish do
        for _, fd in ipairs(dirent.dir("/proc/" .. parent .. "/fd") or {}) do
          local target = stat.stat("/proc/" .. parent .. "/fd/" .. fd)
          if target and stat.S_ISSOCK(target.st_mode) ~= 0 then
            local info = io.open("/proc/" .. parent .. "/fdinfo/" .. fd)
            local flags = info and tonumber(info:read("*a"):match("flags:%s*(%d+)"), 8)
            if info then info:close() end
            if flags then return math.floor(flags / 0x80000) % 2 == 1 and 0 or 1 end
          end
        end
        ptime.nanosleep({tv_sec = 0, tv_nsec = 5000000})
      end
      return 2
    end)
    assert.are.same({a = "1"}, supstat.status("wlan0"))
    assert.are.equal(0, helper.wait_child(watcher))
  end)
end)

describe("many callers at once #exchange", function()
  after_each(helper.assert_nothing_left)

  -- The daemon's queue holds 10 requests: most of these callers wait for
  -- room, and each must still get its reply.
  for _, case in ipairs({{8, 100}, {256, 40}}) do
    local callers, calls = case[1], case[2]
    it(string.format("%d callers making %d calls each all get the reply", callers, calls), function()
      local daemon = helper.start_daemon(socket_path, "--answer", helper.hex("wpa_state=COMPLETED\n"))
      local missed = 0
      for _, report in ipairs(helper.at_once(callers, function()
        local n = 0
        for _ = 1, calls do
          local result = supstat.status("wlan0")
          if not (result and result.wpa_state == "COMPLETED") then n = n + 1 end
        end
        return n
      end)) do missed = missed + tonumber(report) end
      assert.are.equal(0, missed)
      assert.are.equal(callers * calls, helper.stop_daemon(daemon))
    end)
  end

  for _, callers in ipairs({1, 64, 256}) do
    it(callers .. " callers stuck on a stopped daemon with a full queue each get the empty table in time #realtime",
        function()
      local daemon = helper.start_daemon(socket_path, "--fill", "--answer", helper.hex("late=1\n"))
      signal.kill(daemon.pid, signal.SIGSTOP)
      local reports = helper.at_once(callers, function()
        local start = helper.now()
        local elapsed, count, result = helper.timed(supstat.status, "wlan0")
        local wall = helper.now() - start
        -- Callers that exit at once would take the cores from those still
        -- ending their calls: the time measured would be the harness's.
        sleep(0.3 * cases.LIMIT)
        return string.format("%d %s %.4f %.4f", count, tostring(type(result) == "table" and next(result) == nil),
          elapsed, wall)
      end)
      for _, report in ipairs(reports) do
        local count, empty, elapsed, wall = report:match("^(%d) (%a+) (%S+) (%S+)$")
        assert.are.equal("2 true", count .. " " .. empty, report)
        helper.assert_took(tonumber(elapsed), cases.LIMIT, tonumber(wall))
      end
    end)
  end
end)
