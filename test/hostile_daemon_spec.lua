-- A broken or hostile daemon (the stand-in made so): one that sends
-- without end, goes round in circles in its station list, never ends it,
-- writes levels no daemon writes. No call runs past its bound, memory
-- stays bounded, and a list that did not end properly is never "no
-- stations".
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"

local WPA = cases.DAEMON_DIR .. "/wlan0"
local AP = cases.HOSTAPD_DIR .. "/wlan0"

-- The most processor time one call that never waits may take:
-- DATAGRAMS_PER_CALL datagrams read and decoded. Such a call is held to
-- its work (helper.work): its wall time on a busy machine is the
-- scheduler's, and it must never wait at all.
local NO_WAIT_BOUND = 0.02 * cases.LIMIT

-- The most processor time any of `calls` calls of f() took, how many
-- gave something, and how many times they waited.
local function slowest(calls, f)
  local worst, got, waits = 0, 0, 0
  for _ = 1, calls do
    local spent, waited, _, result = helper.work(f)
    if spent > worst then worst = spent end
    if result then got = got + 1 end
    waits = waits + waited
  end
  return worst, got, waits
end

describe("a daemon that sends without end #exchange #attachment", function()
  after_each(helper.assert_nothing_left)

  it("holds no m:read() and no m:wait() past its bound, replies flooding from three senders", function()
    helper.start_daemon(WPA, "--monitor", "--flood", "3000")
    local m = assert(supstat.monitor("wlan0"))
    finally(function() m:close() end)
    local worst, _, waits = slowest(200, function() return m:read() end)
    assert.is_true(worst < NO_WAIT_BOUND, "one read() took " .. worst .. " s of the processor")
    assert.are.equal(0, waits, "read() waited")
    for _, seconds in ipairs({0, 0.1, 0.3}) do
      local took = helper.timed(m.wait, m, seconds)
      assert.is_true(took <= seconds + 0.01 * cases.LIMIT, "wait(" .. seconds .. ") took " .. took .. " s")
    end
    m:close()
  end)

  it("holds no q:result() past its bound, and ap_stations() ends within the second at the cap #realtime", function()
    helper.start_daemon(AP, "--stations", "65536", "--flood", "3000")
    local q = assert(supstat.query("wlan0", "ap_stations"))
    local worst, waits = 0, 0
    local took, _, result = helper.timed(function()
      local start = helper.now()
      while helper.now() - start < 2 * cases.LIMIT do
        local spent, waited, _, fields = helper.work(q.result, q)
        if spent > worst then worst = spent end
        waits = waits + waited
        if fields then return fields end
      end
    end)
    assert.is_true(worst < NO_WAIT_BOUND, "one result() took " .. worst .. " s of the processor")
    assert.are.equal(0, waits, "result() waited")
    assert.is_true(took <= cases.LIMIT + 0.01, "the list took " .. took .. " s")
    assert.is_truthy(result)
    q:close()
  end)
end)

describe("a station list #list", function()
  after_each(helper.assert_nothing_left)

  local function count(stations)
    local n = 0
    for _ in pairs(stations) do n = n + 1 end
    return n
  end

  -- Each row: the stand-in's options beside --stations, the stations the
  -- list gives and its second result ("cut" where a limit ended it); a
  -- fifth field, true, for a list of megabytes (tagged #capacity: it
  -- takes the processor a second can give, which a niced run on a loaded
  -- machine does not have, and the module then gives "no answer" rightly).
  for _, case in ipairs({
    {"that names one station again and again: that station", {"--stations", "65536", "--station-cycle", "1"}, 1},
    {"that goes round three stations: those three", {"--stations", "65536", "--station-cycle", "3"}, 3},
    {"of the most stations a list holds: all of them", {"--stations", "2007"}, 2007},
    {"that never ends: the most stations a list holds, cut", {"--stations", "65536"}, 2007, "cut"},
    {"of 2,007 stations of a real 802.1X station's size: all of them",
      {"--stations", "2007", "--station-bytes", "2200"}, 2007, nil, true},
    {"that never ends, each reply some 4,090 bytes of fields of its own: what 5 MiB of replies holds, cut",
      {"--stations", "65536", "--station-bytes", "4096"}, 1282, "cut", true},
  }) do
    it(case[1] .. ", within the second, both ways" .. (case[5] and " #capacity" or ""), function()
      helper.start_daemon(AP, (table.unpack or unpack)(case[2]))
      for _, ask in ipairs({
        function() return supstat.ap_stations("wlan0") end,
        function()
          local stations, message = helper.wait_query(assert(supstat.query("wlan0", "ap_stations")))
          return stations, message
        end,
      }) do
        local took, _, stations, message = helper.timed(ask)
        assert.are.equal(case[4], message)
        assert.are.equal(case[3], count(stations))
        assert.is_true(took < cases.LIMIT, "took " .. took .. " s")
      end
    end)
  end

  -- The networks in range go by the same rules.
  for _, case in ipairs({{2007, 2007, nil}, {2100, 2007, "cut"}}) do
    it(string.format("of networks in range, %d of them: %d, %s", case[1], case[2], case[3] and "cut" or "whole"),
      function()
        helper.start_daemon(WPA, "--bss", tostring(case[1]))
        local networks, message = supstat.scan_results("wlan0")
        assert.are.equal(case[3], message)
        assert.are.equal(case[2], count(networks))
      end)
  end

  -- The Lua heap one call takes at most (of five), and ten calls' lists
  -- held at once, for lists that a limit ends: distinct names, and one
  -- name again and again (a table is sized for the names, not the lines).
  for _, case in ipairs({
    {"of distinct fields", {}, 40, 400},
    {"of one field name repeated", {"--station-names", "1"}, 12, 120},
  }) do
    it("that never ends, " .. case[1] .. ", holds the Lua heap to some megabytes a call #capacity #realtime", function()
      helper.start_daemon(AP, "--stations", "65536", "--station-bytes", "4096", (table.unpack or unpack)(case[2]))
      -- Ten lists held at once: what they take together is printed.
      local peak, held = 0, {} -- luacheck: ignore 241
      collectgarbage()
      collectgarbage()
      local start = collectgarbage("count")
      for i = 1, 10 do
        collectgarbage()
        collectgarbage()
        local before = collectgarbage("count")
        local stations, message = supstat.ap_stations("wlan0")
        if i <= 5 then peak = math.max(peak, collectgarbage("count") - before) end
        assert.are.equal(1282, count(stations))
        assert.are.equal("cut", message)
        held[i] = stations
      end
      collectgarbage()
      collectgarbage()
      local ten = collectgarbage("count") - start
      print(string.format("\na list that never ends, %s: %.1f MiB for one call at most, %.1f MiB for ten lists held",
        case[1], peak / 1024, ten / 1024))
      assert.is_true(peak < case[3] * 1024, string.format("%.0f KiB for one call", peak))
      assert.is_true(ten < case[4] * 1024, string.format("%.0f KiB for ten lists", ten))
    end)
  end
end)

describe("the configured networks #list #decoding", function()
  after_each(helper.assert_nothing_left)

  local function both_ways()
    local results = {{supstat.networks("wlan0")}}
    results[2] = {helper.wait_query(assert(supstat.query("wlan0", "networks")))}
    return results
  end

  -- Rows in pages as wpa_supplicant writes them (--configured): a reply
  -- holds some 110 rows, the rest come after LAST_ID=N.
  for _, case in ipairs({
    {0, 0}, {1, 1}, {83, 83}, {151, 151}, {2007, 2007}, {2100, 2007, "cut"},
  }) do
    it(string.format("of %d, in pages, give %d rows in order%s, both ways", case[1], case[2],
        case[3] and ", cut" or ""), function()
      local daemon = helper.start_daemon(WPA, "--configured", tostring(case[1]))
      for _, result in ipairs(both_ways()) do
        local rows, message = result[1], result[2]
        assert.are.equal(case[3], message)
        assert.are.equal(case[2], #rows)
        for i = 1, #rows do
          assert.are.same({id = tostring(2 * (i - 1)), ssid = "configured network " .. (i - 1), bssid = "any",
            flags = (i - 1) % 5 == 0 and "[DISABLED]" or ""}, rows[i])
        end
      end
      -- One request a page: no more than the rows need.
      local pages = math.floor(math.min(case[1], case[2] + 1) / 110) + 1
      local requests = helper.stop_daemon(daemon)
      assert.is_true(requests <= 2 * pages + 2, requests .. " requests for " .. case[1] .. " networks")
    end)
  end

  -- What is not a page: a refusal (its first line the word), never rows.
  local full_page = {"network id / ssid / bssid / flags\n"}
  for i = 1, 250 do full_page[#full_page + 1] = string.format("%d\tsame network %d\tany\t\n", i, i) end
  full_page = table.concat(full_page):sub(1, 4000):gsub("[^\n]*$", "")
  for _, case in ipairs({
    {"another question's fields", "wpa_state=COMPLETED\nssid=home\n", nil, "wpa_state=COMPLETED"},
    {"rows without their header", "0\thome\tany\t[CURRENT]\n1\twork\tany\t\n", nil, "0\thome\tany\t[CURRENT]"},
    {"the header alone", "network id / ssid / bssid / flags\n", 0, nil},
    -- A daemon that answers a page again, or names an id twice, has no
    -- more to tell: the list so far, cut.
    {"the same full page to every request: that page once, cut", full_page,
      select(2, full_page:gsub("\n", "")) - 1, nil, "cut"},
    {"a page that names an id twice: the rows before it, cut",
      "network id / ssid / bssid / flags\n0\ta\tany\t\n1\tb\tany\t\n1\tc\tany\t\n2\td\tany\t\n", 2, nil, "cut"},
  }) do
    it("answered with " .. case[1] .. (case[3] and " give " .. case[3] .. " rows" or " are a refusal"), function()
      helper.start_daemon(WPA, "--answer", helper.reply_file(case[2]))
      for _, result in ipairs(both_ways()) do
        if case[3] then
          assert.are.equal(case[3], #result[1])
          assert.are.equal(case[5], result[2])
        else
          assert.are.same({nil, case[4]}, {result[1], result[2]})
        end
      end
    end)
  end
end)

describe("a monitor's event level #event #attachment", function()
  after_each(helper.assert_nothing_left)

  -- Each event and the level read() gives for it.
  for _, case in ipairs({
    {"<3>CTRL-EVENT-CONNECTED", "CTRL-EVENT-CONNECTED", 3},
    {"<0>x", "x", 0},
    {"<9999>x", "x", 9999},
    {"<10000>x", "x", nil},
    {"<99999999999999999999999>x", "x", nil},
    {"<9223372036854775808>x", "x", nil},
    {"<-1>x", "x", nil},
    {"<>x", "x", nil},
    {"<3a>x", "x", nil},
    {"<3 x", "<3 x", nil},
    -- Events without a level are events all the same, whole.
    {"CTRL-EVENT-TERMINATING", "CTRL-EVENT-TERMINATING", nil},
    {"OK\n", "OK\n", nil},
    {"", "", nil},
    -- A zero byte is part of the text.
    {"<3>a\0b", "a\0b", 3},
    {"a\0b", "a\0b", nil},
    -- Longer than is read: what was read, and "cut".
    {"<2>" .. ("x"):rep(5000), ("x"):rep(4093), 2, "cut"},
    {("y"):rep(4096), ("y"):rep(4096), nil},
    {("y"):rep(4097), ("y"):rep(4096), nil, "cut"},
  }) do
    it(string.format("of %q is %s", #case[1] > 40 and case[1]:sub(1, 12) .. "... (" .. #case[1] .. " bytes)"
        or case[1], tostring(case[3])) .. (case[4] and ", cut" or ""), function()
      helper.start_daemon(WPA, "--monitor", "--event", helper.hex(case[1]))
      local m = assert(supstat.monitor("wlan0"))
      finally(function() m:close() end)
      local results = {m:wait(cases.LIMIT)}
      assert.are.same({case[2], case[3], case[4]}, results)
      m:close()
    end)
  end
end)

describe("query()'s question #daemons", function()
  after_each(helper.assert_nothing_left)

  for _, what in ipairs({"status\0x", "signal\0", "ap_stations\0DETACH", "\0status"}) do
    it(string.format("%q is refused as unknown, before any socket", what), function()
      local daemon = helper.start_daemon(WPA, "--report")
      local ok, message = pcall(supstat.query, "wlan0", what)
      assert.is_false(ok)
      assert.is_truthy(message:find("bad argument #2 to '", 1, true) and message:find("(unknown question)", 1, true),
        message)
      assert.are.equal(0, helper.stop_daemon(daemon))
    end)
  end
end)
