-- supstat.wait(), which waits for many queries and monitors at once, and the
-- Prometheus text of lua/supstat_metrics.lua against the stand-in
-- daemon, each scrape held to `promtool check metrics`.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"

local source_dir = assert(os.getenv("SUPSTAT_SOURCE_DIR"))
package.path = source_dir .. "/lua/?.lua;" .. package.path
local metrics = require "supstat_metrics"

local DIR, AP_DIR = cases.DAEMON_DIR, cases.HOSTAPD_DIR
local AP_STATUS = "state=ENABLED\nchannel=6\nnum_sta[0]=3\n"

-- promtool's word on `text`: true, or false and what it said.
local function promtool_checks(text)
  local path = os.tmpname()
  local file = assert(io.open(path, "w"))
  file:write(text)
  file:close()
  local output, status = helper.run("(promtool check metrics < " .. path .. " 2>&1)")
  os.remove(path)
  return status == 0, output
end

-- The samples of `text`: by "name{labels}", its value as text.
local function samples(text)
  local found = {}
  for line in text:gmatch("[^\n]+") do
    if not line:find("^#") then
      local series, value = line:match("^(.-) (%S+)$")
      found[series] = value
    end
  end
  return found
end

local function series_count(text, prefix)
  local n = 0
  for series in pairs(samples(text)) do
    if series:sub(1, #prefix) == prefix then n = n + 1 end
  end
  return n
end

describe("supstat.wait() #exchange", function()
  after_each(helper.assert_nothing_left)

  it("gives at once where no query is pending, and refuses what is no array of queries", function()
    helper.start_daemon(DIR .. "/wlan0", "--answer", helper.hex("a=1\n"))
    local q = assert(supstat.query("wlan0"))
    assert.are.same({a = "1"}, helper.wait_query(q))
    local took, _, seconds = helper.timed(supstat.wait, {q})
    assert.is_true(took < 0.01, "took " .. took)
    assert.is_true(seconds >= 0 and seconds < 0.01, tostring(seconds))
    assert.is_true(supstat.wait({}) < 0.01)
    -- At most the seconds given.
    helper.start_daemon(DIR .. "/silent0")
    local silent = assert(supstat.query("silent0"))
    finally(function() silent:close() end)
    took, _, seconds = helper.timed(supstat.wait, {silent}, 0.05)
    -- Its own time, and the wall time it tells: each at least the seconds
    -- given, the call's own no more than them.
    assert.is_true(took >= 0.045 and took < 0.06, "took " .. took)
    assert.is_true(seconds >= 0.045, tostring(seconds))
    for _, bad in ipairs({{{}}, {"wlan0"}, {1}}) do
      local ok, message = pcall(supstat.wait, bad)
      assert.is_false(ok)
      assert.matches("bad argument #1 to 'wait' %(not an array of queries and monitors%)", message)
    end
    assert.is_false((pcall(supstat.wait, "wlan0")))
  end)

  it("takes monitors beside queries: it ends when one has something to read, else at the seconds given", function()
    helper.start_daemon(DIR .. "/mon0", "--monitor", "--event", helper.hex("<3>CTRL-EVENT-SCAN-RESULTS"))
    helper.start_daemon(DIR .. "/silent0")
    local m = assert(supstat.monitor("mon0"))
    local silent = assert(supstat.query("silent0"))
    finally(function()
      m:close()
      silent:close()
    end)
    -- ATTACH's OK, then the event: each wakes the wait, and read() takes it.
    local text, rounds, took = nil, 0, 0
    while not text and rounds < 10 do
      rounds = rounds + 1
      local waited = helper.timed(supstat.wait, {silent, m}, 0.5)
      took = took + waited
      text = m:read()
    end
    assert.are.equal("CTRL-EVENT-SCAN-RESULTS", text)
    assert.is_true(took < 0.25, "took " .. took)
    -- Nothing more to read (read() says so once more), no step due for
    -- seconds: the seconds given.
    assert.is_nil(m:read())
    took = helper.timed(supstat.wait, {m, silent}, 0.05)
    assert.is_true(took >= 0.045 and took < 0.06, "took " .. took)
    assert.is_nil(m:read())
    -- A closed monitor is no longer waited for.
    m:close()
    took = helper.timed(supstat.wait, {m})
    assert.is_true(took < 0.01, "took " .. took)
  end)

  it("returns when the first of many queries answers, and at a silent one's second at the latest #realtime",
      function()
    helper.start_daemon(DIR .. "/fast0", "--answer", helper.hex("a=1\n"), "--delay", "100")
    helper.start_daemon(DIR .. "/silent0")
    local fast, silent = assert(supstat.query("fast0")), assert(supstat.query("silent0"))
    finally(function()
      fast:close()
      silent:close()
    end)
    local queries = {silent, fast}
    local low, high = cases.window(cases.LIMIT)
    -- The fast one's answer ends it, after the daemon's 100 ms and before
    -- the silent one's second, whenever the daemon's answer comes.
    local took, _, seconds = helper.timed(supstat.wait, queries)
    assert.is_true(took > 0.09 and took < low, "took " .. took)
    assert.is_true(seconds > 0.09, tostring(seconds))
    assert.are.same({a = "1"}, fast:result())
    local whole = took
    took = helper.timed(supstat.wait, queries)
    whole = whole + took
    assert.is_true(whole >= low and whole <= high, "the silent one's second: " .. whole)
    assert.are.same({{}, "no answer"}, {silent:result()})
  end)
end)

describe("lua/supstat_metrics.lua's scrape #helpers", function()
  after_each(helper.assert_nothing_left)

  it("gives an access point's stations, 9 series each, in Prometheus's format", function()
    helper.start_daemon(AP_DIR .. "/ap0", "--stations", "100", "--station-counters", "--answer-to",
      helper.hex("STATUS") .. "=" .. helper.hex(AP_STATUS), "--log", "/run/metrics-requests.log")
    local text = metrics.scrape()
    local ok, output = promtool_checks(text)
    assert.is_true(ok, output .. text)
    local found = samples(text)
    assert.are.equal("1", found['supstat_up{daemon="hostapd",interface="ap0"}'])
    assert.are.equal("100", found['supstat_ap_stations{interface="ap0"}'])
    assert.are.equal("6", found['supstat_ap_channel{interface="ap0"}'])
    assert.are.equal("1", found['supstat_ap_state_info{interface="ap0",state="ENABLED"}'])
    assert.are.equal(900, series_count(text, "supstat_station_"))
    local station = cases.station(7)
    assert.are.equal("-47", found['supstat_station_signal_dbm{interface="ap0",station="' .. station .. '"}'])
    assert.are.equal("8000", found['supstat_station_receive_bytes_total{interface="ap0",station="' .. station .. '"}'])
    assert.are.equal("0.7", found['supstat_station_inactive_seconds{interface="ap0",station="' .. station .. '"}'])
    -- hostapd's rates are in 100 kbit/s, their first word.
    assert.are.equal("8212500",
      found['supstat_station_receive_rate_bytes_per_second{interface="ap0",station="' .. station .. '"}'])
    assert.are.equal("9087500",
      found['supstat_station_transmit_rate_bytes_per_second{interface="ap0",station="' .. station .. '"}'])
    -- Each duration is what the question took, never 0.
    assert.is_true(tonumber(found['supstat_question_duration_seconds{daemon="hostapd",interface="ap0",' ..
      'question="ap_stations"}']) > 0)
    assert.is_true(tonumber(found["supstat_scrape_duration_seconds"]) > 0)
    -- Each question once: STATUS, and the list.
    local requests = {}
    for line in io.lines("/run/metrics-requests.log") do
      local text_of = line:gsub("%x%x", function(pair) return string.char(tonumber(pair, 16)) end)
      requests[text_of] = (requests[text_of] or 0) + 1
    end
    os.remove("/run/metrics-requests.log")
    assert.are.equal(1, requests.STATUS)
    assert.are.equal(1, requests["STA-FIRST"])
    assert.are.equal(102, requests.STATUS + requests["STA-FIRST"] + (function()
      local n = 0
      for request, count in pairs(requests) do if request:find("^STA%-NEXT") then n = n + count end end
      return n
    end)())
  end)

  it("tells a silent daemon as supstat_up 0, never as zero stations, within the second #realtime", function()
    helper.start_daemon(AP_DIR .. "/silent0")
    helper.start_daemon(AP_DIR .. "/ap0", "--stations", "3", "--station-counters")
    local took, _, text = helper.timed(metrics.scrape)
    -- It waited for the silent one most of its budget (the rest is kept
    -- for writing the text), and no longer.
    assert.is_true(took >= 0.6 * metrics.BUDGET and took <= metrics.BUDGET + 0.01 * cases.LIMIT, "took " .. took)
    assert.is_true(promtool_checks(text))
    local found = samples(text)
    assert.are.equal("0", found['supstat_up{daemon="hostapd",interface="silent0"}'])
    assert.is_nil(found['supstat_ap_stations{interface="silent0"}'])
    assert.are.equal("3", found['supstat_ap_stations{interface="ap0"}'])
    assert.are.equal("1", found['supstat_up{daemon="hostapd",interface="ap0"}'])
  end)

  it("ends within its budget with 2,007 stations and a silent daemon, once it knows its writing #realtime", function()
    helper.start_daemon(AP_DIR .. "/silent0")
    helper.start_daemon(AP_DIR .. "/big0", "--stations", "2007", "--station-counters")
    -- The first scrape learns what writing takes (on this machine, under
    -- its load); the next keep that for it.
    for round = 1, 3 do
      local took, _, text = helper.timed(metrics.scrape)
      if round > 1 then assert.is_true(took <= metrics.BUDGET + 0.02 * cases.LIMIT, "took " .. took) end
      local found = samples(text)
      assert.are.equal("2007", found['supstat_ap_stations{interface="big0"}'])
      assert.are.equal("0", found['supstat_up{daemon="hostapd",interface="silent0"}'])
    end
  end)

  it("tells a daemon that cannot be reached as supstat_up 0", function()
    local text = metrics.scrape({interfaces = {wpa_supplicant = {"absent0"}, hostapd = {"absent1"}}})
    assert.is_true(promtool_checks(text))
    local found = samples(text)
    assert.are.equal("0", found['supstat_up{daemon="wpa_supplicant",interface="absent0"}'])
    assert.are.equal("0", found['supstat_up{daemon="hostapd",interface="absent1"}'])
    assert.is_nil(found['supstat_ap_stations{interface="absent1"}'])
  end)

  it("gives a client link's state, network, signal and speed, labels escaped", function()
    local status = "wpa_state=COMPLETED\nbssid=02:00:00:00:01:00\nssid=a \"b\" \\c\nfreq=2437\n"
    helper.start_daemon(DIR .. "/wlan0", "--answer-to", helper.hex("STATUS") .. "=" .. helper.hex(status),
      "--answer-to", helper.hex("SIGNAL_POLL") .. "=" .. helper.hex(cases.signal_reply), "--bss", "100")
    local text = metrics.scrape()
    local ok, output = promtool_checks(text)
    assert.is_true(ok, output .. text)
    local found = samples(text)
    assert.are.equal("1", found['supstat_client_state_info{interface="wlan0",state="COMPLETED"}'])
    assert.are.equal("1",
      found['supstat_client_info{interface="wlan0",bssid="02:00:00:00:01:00",ssid="a \\"b\\" \\\\c"}'])
    assert.are.equal("-61", found['supstat_client_signal_dbm{interface="wlan0"}'])
    assert.are.equal("18000000", found['supstat_client_link_speed_bytes_per_second{interface="wlan0"}'])
    assert.are.equal("2437000000", found['supstat_client_frequency_hertz{interface="wlan0"}'])
    -- The networks in range counted, and the strongest given a series.
    assert.are.equal("100", found['supstat_networks_in_range{interface="wlan0"}'])
    assert.are.equal(metrics.NETWORKS_MOST, series_count(text, "supstat_network_signal_dbm"))
    local strongest = cases.network(0)
    assert.are.equal("-30", found['supstat_network_signal_dbm{interface="wlan0",bssid="' .. strongest .. '"}'])
  end)

  it("tells an interface gone from the daemons' lists as supstat_up 0, and what the daemon did not say not at all",
      function()
    local daemon = helper.start_daemon(AP_DIR .. "/gone0", "--answer-to", helper.hex("STATUS") .. "=" ..
      helper.hex("state=DISABLED\nchannel=0\n"), "--stations", "0")
    helper.start_daemon(DIR .. "/wired0", "--answer-to", helper.hex("STATUS") .. "=" ..
      helper.hex("wpa_state=COMPLETED\nfreq=0\n"))
    local found = samples(metrics.scrape())
    assert.are.equal("1", found['supstat_up{daemon="hostapd",interface="gone0"}'])
    assert.is_nil(found['supstat_ap_channel{interface="gone0"}'])
    assert.is_nil(found['supstat_client_frequency_hertz{interface="wired0"}'])
    -- Stopped with SIGTERM: its socket goes, and interfaces() lists it no more.
    helper.stop_daemon(daemon)
    local text = metrics.scrape()
    assert.is_true(promtool_checks(text))
    found = samples(text)
    assert.are.equal("0", found['supstat_up{daemon="hostapd",interface="gone0"}'])
    assert.is_nil(found['supstat_ap_stations{interface="gone0"}'])
    -- Forgotten after REMEMBER.
    local remember = metrics.REMEMBER
    finally(function() metrics.REMEMBER = remember end)
    metrics.REMEMBER = -1
    assert.is_nil(samples(metrics.scrape())['supstat_up{daemon="hostapd",interface="gone0"}'])
  end)

  it("writes every label as valid UTF-8, other bytes as \\xNN, and names at most EVENT_NAMES events", function()
    helper.start_daemon(DIR .. "/u\255", "--answer-to", helper.hex("STATUS") .. "=" ..
      helper.hex("wpa_state=COMPLETED\nbssid=02:00:00:00:01:00\nssid=caf\195\169 \255\192 \226\130\n"))
    local counts = {wpa_supplicant = {["u\255"] = {["EV\255"] = 2}}}
    for i = 1, 100 do metrics.count_event(counts, "hostapd", "ap0", "EVENT-" .. i) end
    local text = metrics.scrape({events = counts})
    local ok, output = promtool_checks(text)
    assert.is_true(ok, output .. text)
    -- The label's value is the text \xFF: its backslash escaped, \\xFF.
    local found = samples(text)
    assert.are.equal("1", found[ [[supstat_up{daemon="wpa_supplicant",interface="u\\xFF"}]] ])
    assert.are.equal("1", found[ [[supstat_client_info{interface="u\\xFF",bssid="02:00:00:00:01:00",]] ..
      'ssid="caf\195\169 ' .. [[\\xFF\\xC0 \\xE2\\x82"}]] ])
    assert.are.equal("2", found[ [[supstat_events_total{daemon="wpa_supplicant",interface="u\\xFF",event="EV\\xFF"}]] ])
    assert.are.equal(metrics.EVENT_NAMES + 1, series_count(text, 'supstat_events_total{daemon="hostapd"'))
    assert.are.equal(tostring(100 - metrics.EVENT_NAMES),
      found['supstat_events_total{daemon="hostapd",interface="ap0",event="' .. metrics.OTHER_EVENTS .. '"}'])
  end)

  it("counts events by name, as the host gives them", function()
    local counts = {}
    for _, text in ipairs({"CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed",
        "CTRL-EVENT-CONNECTED - again", "AP-STA-CONNECTED 02:00:00:00:02:01", "", "MONITOR-DETACHED"}) do
      metrics.count_event(counts, "wpa_supplicant", "wlan0", text)
    end
    local text = metrics.scrape({interfaces = {}, events = counts})
    assert.is_true(promtool_checks(text))
    local found = samples(text)
    assert.are.equal("2",
      found['supstat_events_total{daemon="wpa_supplicant",interface="wlan0",event="CTRL-EVENT-CONNECTED"}'])
    assert.are.equal("1",
      found['supstat_events_total{daemon="wpa_supplicant",interface="wlan0",event="MONITOR-DETACHED"}'])
  end)
end)
