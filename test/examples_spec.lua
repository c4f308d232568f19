-- The examples users copy: examples/status.lua's exit status, and what
-- examples/watch.lua prints: each event, and the link as its daemon comes, goes and changes; how it
-- ends on Ctrl-C (with luaposix and without).
local unpack = table.unpack or unpack
local helper = require "spec_helper"
local cases = require "cases"
local signal = require "posix.signal"
local unistd = require "posix.unistd"

local dir = helper.daemon_dir
local source_dir = assert(os.getenv("SUPSTAT_SOURCE_DIR"))

-- What the describe blocks share.
local shared = {}

local function example(name, args, cpath)
  return string.format("LUA_CPATH='%s' '%s' '%s/examples/%s' %s", cpath or (helper.build_dir .. "/?.so;;"),
    helper.lua, source_dir, name, args)
end

local sleep = helper.sleep

-- Runs `command` twice: it exits with `status`, prints `output` and says
-- what matches `said` on its standard error.
local function expect_run(command, status, output, said)
  local stderr, exit_status = helper.run("{ " .. command .. " 2>&1 >/dev/null; }")
  assert.are.equal(status, exit_status)
  assert.matches(said, stderr)
  assert.are.equal(output, (helper.run(command)))
end

describe("examples/status.lua #helpers", function()
  after_each(helper.assert_nothing_left)

  -- {what, the stand-in's options (nil: no daemon), as whom, the exit
  -- status, the output, what it says of the cause}
  local AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"
  for _, case in ipairs({
    {"the daemon answered", "--answer " .. helper.hex("b=2\na=1\n"), "", 0, "a=1\nb=2\n", "^$"},
    {"no daemon socket", nil, "", 1, "", "no control socket at"},
    {"a socket this user may not write", "", AS_NOBODY, 1, "", "cannot connect to it"},
    {"a daemon directory closed to this user", "closed", AS_NOBODY, 1, "", "closed to this user"},
    {"the daemon silent", "", "", 3, "", "did not answer within one second"},
  }) do
    it("exits " .. case[4] .. " and says why with " .. case[1] .. (case[4] == 3 and " #realtime" or ""), function()
      if case[2] == "closed" then
        helper.start_daemon(dir .. "-wlan0/wlan0")
        assert(os.execute("chmod 0700 " .. dir .. "-wlan0"))
      elseif case[2] then
        local options = {}
        for word in case[2]:gmatch("%S+") do options[#options + 1] = word end
        helper.start_daemon(dir .. "/wlan0", unpack(options))
      end
      expect_run((case[3] ~= "" and case[3] .. " env " or "") .. example("status.lua", "wlan0"), case[4], case[5],
        case[6])
    end)
  end

  for _, case in ipairs({
    {"signal, refused", {dir .. "/wlan0", "--answer", helper.hex("FAIL\n")}, "wlan0 signal", 4, "",
      "refused signal: FAIL"},
    {"ap_status", {cases.HOSTAPD_DIR .. "/ap0", "--answer", helper.hex("state=ENABLED\nchannel=6\n")},
      "ap0 ap_status", 0, "channel=6\nstate=ENABLED\n", "^$"},
    {"ap_stations", {cases.HOSTAPD_DIR .. "/ap0", "--stations", "2"}, "ap0 ap_stations", 0,
      "02:00:00:00:00:00\n  aid=1\n  dot1xAuthSessionUserName=user0\n  flags=[AUTH][AUTHORIZED]\n" ..
      "02:00:00:00:00:01\n  aid=2\n  dot1xAuthSessionUserName=user1\n  flags=[AUTH][AUTHORIZED]\n", "^$"},
    {"ap_stations of an idle access point", {cases.HOSTAPD_DIR .. "/ap0", "--stations", "0"}, "ap0 ap_stations", 0,
      "", "^$"},
    {"ap_status without hostapd", nil, "ap0 ap_status", 1, "", "no control socket at /var/run/hostapd/ap0:"},
  }) do
    it("exits " .. case[4] .. " for " .. case[1], function()
      if case[2] then helper.start_daemon((table.unpack or unpack)(case[2])) end
      expect_run(example("status.lua", case[3]), case[4], case[5], case[6])
    end)
  end

  for _, args in ipairs({"", "'wl/an0'", "wlan0 wlan1", "wlan0 status extra", "wlan0 query", "wlan0 monitor",
      "wlan0 ap_monitor", "wlan0 questions"}) do
    it("exits 2 with its usage and no traceback for " .. (args == "" and "no argument" or args), function()
      local output, status = helper.run("{ " .. example("status.lua", args) .. " 2>&1; }")
      assert.are.equal(2, status)
      assert.matches("usage: ", output)
      assert.is_nil(output:find("traceback", 1, true))
    end)
  end
end)

-- The HTTP answer for each kind of result, both ways (a query waited for
-- by sleeping, and the question's own function).
-- what=questions: every question, its daemon and its answer's shape, as
-- the checks' table of questions has them.
local question_objects = {}
for i, question in ipairs(cases.questions) do
  local shape = question.rows and "rows" or question.parts and "entries" or "fields"
  question_objects[i] = string.format('{"daemon":"%s","name":"%s","shape":"%s"}', question.daemon, question.name, shape)
end
local QUESTIONS_JSON = "[" .. table.concat(question_objects, ",") .. "]\n"

-- what=interfaces: `found`'s names, an empty array for every other daemon,
-- the daemons in the order of their names.
local function interfaces_json(found)
  local names, members = {}, {}
  for _, daemon in ipairs(cases.daemons) do names[#names + 1] = daemon.name end
  table.sort(names)
  for _, name in ipairs(names) do
    local quoted = {}
    for i, ifname in ipairs(found[name] or {}) do quoted[i] = '"' .. ifname .. '"' end
    members[#members + 1] = '"' .. name .. '":[' .. table.concat(quoted, ",") .. "]"
  end
  return "{" .. table.concat(members, ",") .. "}\n"
end

describe("lua/supstat_http.lua's answer #helpers", function()
  after_each(helper.assert_nothing_left)
  package.path = source_dir .. "/lua/?.lua;" .. package.path
  local http = require "supstat_http"
  local function nap() require("posix.time").nanosleep({tv_sec = 0, tv_nsec = 1000000}) end

  for _, case in ipairs({
    {"an idle access point's stations", {cases.HOSTAPD_DIR .. "/ap0", "--stations", "0"}, "ifname=ap0&what=ap_stations",
      200, "{}\n"},
    {"a silent access point's stations", {cases.HOSTAPD_DIR .. "/ap0"}, "ifname=ap0&what=ap_stations", 504,
      '{"error":"no answer within one second"}\n'},
    {"a monitor asked for as a question", {dir .. "/wlan0", "--monitor"}, "ifname=wlan0&what=monitor", 400,
      '{"error":"unknown question"}\n'},
    {"an access point's monitor asked for as a question", {cases.HOSTAPD_DIR .. "/ap0", "--monitor"},
      "ifname=ap0&what=ap_monitor", 400, '{"error":"unknown question"}\n'},
    {"the list of questions, with an interface or without", {dir .. "/wlan0"}, "ifname=wlan0&what=questions", 200,
      QUESTIONS_JSON},
    {"the list of questions", {dir .. "/wlan0"}, "what=questions", 200, QUESTIONS_JSON},
    {"the kernel's word for a link", {dir .. "/wlan0"}, "ifname=lo&what=link", 200,
      '{"carrier":true,"operstate":"unknown","wireless":false}\n'},
    {"the kernel's word for a link no interface has", {dir .. "/wlan0"}, "ifname=absent0&what=link", 404,
      '{"error":"no such interface"}\n'},
    {"the kernel's word for a link with a name no interface can have", {dir .. "/wlan0"}, "ifname=..&what=link",
      400, '{"error":"invalid interface name"}\n'},
    {"no configured networks, as an empty array", {dir .. "/wlan0", "--answer",
      helper.hex("network id / ssid / bssid / flags\n")}, "ifname=wlan0&what=networks", 200, "[]\n"},
    {"no networks in range, as an empty object", {dir .. "/wlan0", "--bss", "0"}, "ifname=wlan0&what=scan_results",
      200, "{}\n"},
    {"the interfaces that have a daemon", {cases.HOSTAPD_DIR .. "/ap0"}, "what=interfaces", 200,
      interfaces_json({hostapd = {"ap0"}})},
    {"the configured networks, as an array", {dir .. "/wlan0", "--answer",
      helper.hex("network id / ssid / bssid / flags\n0\thome\tany\t[CURRENT]\n")}, "ifname=wlan0&what=networks", 200,
      '[{"bssid":"any","flags":"[CURRENT]","id":"0","ssid":"home"}]\n'},
  }) do
    it("is " .. case[4] .. " for " .. case[1] .. (case[4] == 504 and " #realtime" or ""), function()
      helper.start_daemon((table.unpack or unpack)(case[2]))
      assert.are.same({case[4], case[5]}, {http.respond(case[3], nap)})
      assert.are.same({case[4], case[5]}, {http.respond_blocking(case[3])})
    end)
  end
end)

-- The event stream's loop, in a host that waits by sleeping.
-- The one action only for the page's own origin, and not too often: the
-- daemon is asked nothing for a refused request.
describe("lua/supstat_http.lua's scan gate #helpers", function()
  package.path = source_dir .. "/lua/?.lua;" .. package.path
  local http = require "supstat_http"
  local HOST = "192.168.1.1:8080"
  local SAME = {host = HOST, origin = "http://" .. HOST, ["sec-fetch-site"] = "same-origin"}
  local function with(changes)
    local headers = {}
    for name, value in pairs(SAME) do headers[name] = value end
    for name, value in pairs(changes) do headers[name] = value ~= false and value or nil end
    return headers
  end
  -- {what, method, headers, hosts, code (nil: allowed)}
  for i, row in ipairs({
    {"the page's own POST", "POST", SAME, nil, nil},
    {"a GET", "GET", SAME, nil, 405},
    {"a POST without the browser's headers (curl)", "POST", {host = HOST}, nil, nil},
    {"another site's form", "POST", with({origin = "http://evil.example", ["sec-fetch-site"] = "cross-site"}), nil,
      403},
    {"another site's, its Sec-Fetch-Site alone", "POST", with({origin = false, ["sec-fetch-site"] = "cross-site"}),
      nil, 403},
    {"another port of the same host", "POST", with({origin = "http://192.168.1.1:9090", ["sec-fetch-site"] =
      "same-site"}), nil, 403},
    {"an Origin of null (a sandboxed frame, a file)", "POST", with({origin = "null", ["sec-fetch-site"] = false}),
      nil, 403},
    {"an Origin not the Host's, without Sec-Fetch-Site", "POST", with({origin = "http://127.0.0.2:8080",
      ["sec-fetch-site"] = false}), nil, 403},
    {"a name another site pointed here (DNS rebinding)", "POST", {host = "evil.example", origin =
      "http://evil.example", ["sec-fetch-site"] = "same-origin"}, nil, 403},
    {"the router's own name, configured", "POST", {host = "router.lan", origin = "http://router.lan",
      ["sec-fetch-site"] = "same-origin"}, {"router.lan"}, nil},
    {"an IPv6 address", "POST", {host = "[fd00::1]:8080", origin = "http://[fd00::1]:8080"}, nil, nil},
    {"localhost", "POST", {host = "localhost:8080", origin = "http://localhost:8080"}, nil, nil},
    {"no Host", "POST", {}, nil, 403},
  }) do
    it("answers " .. (row[5] or "the scan") .. " for " .. row[1], function()
      local ifname = "gate" .. i
      local allowed, code = http.scan_gate(row[2], "ifname=" .. ifname, row[3], row[4])
      if row[5] then
        assert.is_nil(allowed)
        assert.are.equal(row[5], code)
      else
        assert.are.equal(ifname, allowed)
        http.scan_done(ifname)
      end
    end)
  end

  it("takes one scan an interface at a time, and none for a rest after it", function()
    local first = http.scan_gate("POST", "ifname=rest0", SAME)
    assert.are.equal("rest0", first)
    local again, code, body = http.scan_gate("POST", "ifname=rest0", SAME)
    assert.is_nil(again)
    assert.are.equal(409, code)
    assert.matches("rest0", body)
    -- Another interface meanwhile.
    assert.are.equal("rest1", (http.scan_gate("POST", "ifname=rest1", SAME)))
    http.scan_done("rest1")
    http.scan_done("rest0")
    assert.are.equal(409, select(2, http.scan_gate("POST", "ifname=rest0", SAME)))
    local rest = http.SCAN_REST
    finally(function() http.SCAN_REST = rest end)
    http.SCAN_REST = 0
    http.scan_done("rest0")
    assert.are.equal("rest0", (http.scan_gate("POST", "ifname=rest0", SAME)))
    http.scan_done("rest0")
  end)
end)

describe("lua/supstat_sse.lua's stream #helpers #attachment", function()
  package.path = source_dir .. "/lua/?.lua;" .. package.path
  local sse = require "supstat_sse"
  local feeds = require "supstat_feeds"
  -- The feeds' monitors linger after their streams: ended here.
  after_each(function()
    feeds.sweep(0)
    helper.assert_nothing_left()
  end)

  it("keeps a feed's monitor for the next stream after its last ended, and closes it after its linger", function()
    local daemon = helper.start_daemon(dir .. "/wlan0", "--monitor", "--events", "1")
    -- Streams that open and close one after another, as clients that
    -- come and go: one ATTACH for all.
    for _ = 1, 5 do
      local stream = assert(sse.open("ifname=wlan0"))
      stream:close()
    end
    -- Within feeds.LINGER the sweep keeps it; past it (here: a sweep with
    -- no time to linger), it goes.
    feeds.sweep()
    assert.are.equal(1, #helper.tmp_entries(), "the lingering monitor's file")
    feeds.sweep(0)
    helper.stand_in.stop(daemon)
    assert.are.equal(0, daemon.attached)
    assert.are.equal(2, daemon.requests, "ATTACH and DETACH only")
  end)

  it("hands control back within a few milliseconds, however fast the daemon sends events #realtime", function()
    helper.start_daemon(dir .. "/wlan0", "--monitor", "--flood", "2000", "--flood-text", helper.hex("<3>FLOOD"))
    local stream = assert(sse.open("ifname=wlan0"))
    local start, last, worst, sent = helper.now(), helper.now(), 0, 0
    stream:run(function(text)
      for _ in text:gmatch("FLOOD") do sent = sent + 1 end
      return helper.now() - start < 1
    end, function(seconds)
      worst = math.max(worst, helper.now() - last)
      sleep(seconds)
      last = helper.now()
    end)
    assert.is_true(worst < 0.02 * cases.LIMIT, "the host was held " .. worst .. " s")
    assert.is_true(sent > 256, sent .. " events sent")
  end)

  it("opened while the daemon is missing, says so and follows it once it comes", function()
    local stream = assert(sse.open("ifname=wlan0"))
    local texts, daemon = {}, nil
    -- Messages, however the writes bundle them.
    stream:run(function(text)
      for message in text:gmatch("(data: [^\n]*\n\n)") do texts[#texts + 1] = message end
      return #texts < 3
    end, function(seconds)
      if not daemon then daemon = helper.start_daemon(dir .. "/wlan0", "--monitor", "--events", "1") end
      sleep(seconds)
    end)
    local daemon_tag, ifname_tag = '"daemon":"wpa_supplicant",', '"ifname":"wlan0",'
    assert.are.same({'data: {' .. daemon_tag .. ifname_tag .. '"missing":"connect wpa_supplicant fail"}\n\n',
      'data: {' .. daemon_tag .. '"event":"MONITOR-ATTACHED","fields":{},' .. ifname_tag ..
        '"text":"MONITOR-ATTACHED"}\n\n',
      'data: {' .. daemon_tag .. '"event":"EVENT-1","fields":{},' .. ifname_tag .. '"level":"3","text":"EVENT-1"}\n\n'},
      texts)
  end)

  it("follows several daemons and interfaces in one stream, each message naming its own", function()
    helper.start_daemon(dir .. "/wlan0", "--monitor", "--events", "1")
    helper.start_daemon(cases.HOSTAPD_DIR .. "/wlan1", "--monitor", "--events", "1")
    local stream = assert(sse.open("follow=wpa_supplicant:wlan0,hostapd:wlan1,wpa_supplicant:wlan0"))
    local texts = {}
    stream:run(function(text)
      for line in text:gmatch("[^\n]+") do texts[#texts + 1] = line end
      return #texts < 2
    end, sleep)
    table.sort(texts)
    assert.are.same({'data: {"daemon":"hostapd","event":"EVENT-1","fields":{},"ifname":"wlan1","level":"3",' ..
      '"text":"EVENT-1"}', 'data: {"daemon":"wpa_supplicant","event":"EVENT-1","fields":{},"ifname":"wlan0",' ..
      '"level":"3","text":"EVENT-1"}'}, texts)
  end)

  local many = {}
  for i = 1, 65 do many[i] = "hostapd:wlan" .. i end
  for _, case in ipairs({
    {"an interface no interface can have", "follow=wpa_supplicant:wlan0,hostapd:a/b", 400, "invalid interface name"},
    {"a daemon it does not know", "follow=wpa_supplicant:wlan0,dhcpd:wlan0", 400, "unknown daemon"},
    {"an item without a daemon", "follow=wlan0", 400, "invalid interface name"},
    {"an empty item", "follow=wpa_supplicant:wlan0,", 400, "invalid interface name"},
    {"more than 64 interfaces", "follow=" .. table.concat(many, ","), 400, "invalid interface name"},
    {"follow given twice", "follow=hostapd:wlan1&follow=hostapd:wlan1", 400, "invalid interface name"},
  }) do
    it("refuses " .. case[1] .. ", keeping no monitor", function()
      local daemon = helper.start_daemon(dir .. "/wlan0", "--monitor")
      local stream, code, body = sse.open(case[2])
      assert.are.same({nil, case[3], '{"error":"' .. case[4] .. '"}\n'}, {stream, code, body})
      collectgarbage()
      collectgarbage()
      helper.stand_in.stop(daemon)
      assert.are.equal(0, daemon.attached)
    end)
  end
end)

-- The wait of the web examples that wait by sleeping (nginx, haproxy),
-- against a query given up meanwhile: it ends at once, never spins.
describe("lua/supstat_http.lua's wait #helpers", function()
  after_each(helper.assert_nothing_left)
  package.path = source_dir .. "/lua/?.lua;" .. package.path
  local http = require "supstat_http"
  local supstat = require "supstat"

  it("ends with nil and \"closed\" for a query closed while it sleeps", function()
    helper.start_daemon(dir .. "/wlan0")
    local q = assert(supstat.query("wlan0"))
    local sleeps = 0
    local fields, closed = http.wait(q, function(seconds)
      sleeps = sleeps + 1
      sleep(seconds)
      if sleeps == 3 then q:close() end
    end)
    assert.are.same({nil, "closed"}, {fields, closed})
    assert.are.equal(3, sleeps)
    assert.are.same({503, '{"error":"closed"}\n'}, {http.answer(fields, closed)})
  end)

  -- What is unreachable is told by the module's own messages, never by a
  -- refusal's words that look like one.
  for _, row in ipairs({
    {"wpa_supplicant's connect message for its question", "connect wpa_supplicant fail", nil, 503},
    {"hostapd's connect message for its question", "connect hostapd fail", "ap_status", 503},
    {"hostapd's message for wpa_supplicant's question", "connect hostapd fail", "status", 501},
    {"a refusal shaped as one", "connect wlan0 fail", "ap_stations", 501},
    {"a refusal", "FAIL", "signal", 501},
  }) do
    it("answers " .. row[4] .. " for " .. row[1], function()
      assert.are.equal(row[4], (http.answer(nil, row[2], row[3])))
    end)
  end

  it("ends with nil and \"closed\" at once in a forked child", function()
    helper.start_daemon(dir .. "/wlan0")
    local q = assert(supstat.query("wlan0"))
    local child = helper.fork(function()
      local sleeps = 0
      local fields, closed = http.wait(q, function() sleeps = sleeps + 1 end)
      return (fields == nil and closed == "closed" and sleeps == 0) and 0 or 1
    end)
    assert.are.equal(0, helper.wait_child(child))
    q:close()
  end)
end)

describe("examples/watch.lua #helpers #attachment", function()
  after_each(helper.assert_nothing_left)

  local stamp = "%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d wlan0 "

  -- A wired 802.1X port logged off: wpa_state stays COMPLETED.
  it("prints each event, the port's changes, the daemon's end once and its return #realtime", function()
    local up = helper.hex("wpa_state=COMPLETED\nSupplicant PAE state=AUTHENTICATED\nsuppPortStatus=Authorized\n")
    local off = helper.hex("wpa_state=COMPLETED\nSupplicant PAE state=LOGOFF\nsuppPortStatus=Unauthorized\n")
    local daemon = helper.start_daemon(dir .. "/wlan0", "--monitor", "--events", "2", "--answer", up)
    local run = assert(io.popen(example("watch.lua", "wlan0 6")))
    -- Gone at 1.5 s (noticed at 2 s), back at 3.5 s (attached at 4 s).
    sleep(1.5)
    helper.stop_daemon(daemon)
    sleep(2)
    helper.start_daemon(dir .. "/wlan0", "--monitor", "--answer", off)
    local output = run:read("*a")
    run:close()
    local lines = {}
    for line in output:gmatch("[^\n]+") do lines[#lines + 1] = line end
    local expected = {
      "wpa_state=COMPLETED Supplicant PAE state=AUTHENTICATED suppPortStatus=Authorized",
      "event: EVENT-1",
      "event: EVENT-2",
      "event: MONITOR-DETACHED",
      "failed: connect wpa_supplicant fail",
      "event: MONITOR-ATTACHED",
      "answered again: Supplicant PAE state=LOGOFF suppPortStatus=Unauthorized",
    }
    assert.are.equal(#expected, #lines, output)
    for i, text in ipairs(expected) do
      assert.matches("^" .. stamp .. text:gsub("%p", "%%%0") .. "$", lines[i])
    end
  end)

  -- Runs `command` in a process group of its own, as a shell's foreground
  -- job is (the child is no group leader, so setsid makes it one without a
  -- fork), sends `signal_number` after 1.5 s to the group (Ctrl-C reaches
  -- the whole foreground group) or to the process alone (a service
  -- manager's SIGTERM); returns its exit status and its output. With
  -- `meanwhile`, that is called 1.2 s in, before the signal.
  local function signalled(command, signal_number, group, meanwhile)
    local read_end, write_end = assert(unistd.pipe())
    local pid = helper.fork(function()
      unistd.close(read_end)
      unistd.dup2(write_end, 1)
      unistd.exec("/bin/sh", {"-c", "exec setsid env " .. command .. " 2>&1"})
      return 127
    end)
    unistd.close(write_end)
    if meanwhile then
      sleep(1.2)
      meanwhile()
      sleep(0.3)
    else
      sleep(1.5)
    end
    assert(signal.kill(group and -pid or pid, signal_number))
    local status = helper.wait_child(pid)
    local output = unistd.read(read_end, 4096) or ""
    unistd.close(read_end)
    return status, output
  end

  for _, case in ipairs({
    {"the first Ctrl-C, with luaposix", signal.SIGINT, true, nil},
    {"the first Ctrl-C, without luaposix", signal.SIGINT, true, helper.build_dir .. "/?.so"},
    {"SIGTERM, with luaposix", signal.SIGTERM, false, nil},
  }) do
    it("ends quietly with status 0, its monitor closed, on " .. case[1] .. " #realtime", function()
      helper.start_daemon(dir .. "/wlan0", "--monitor", "--answer", helper.hex("wpa_state=COMPLETED\n"))
      local status, output = signalled(example("watch.lua", "wlan0", case[4]), case[2], case[3])
      assert.are.equal(0, status, output)
      assert.is_nil(output:find("traceback", 1, true), output)
      assert.matches("^" .. stamp .. "wpa_state=COMPLETED\n$", output)
    end)
  end

  shared.signalled = signalled
end)

describe("examples/cqueues/watch_links.lua #helpers #attachment", function()
  after_each(function()
    helper.assert_nothing_left()
    os.remove(cases.HOSTAPD_DIR .. "/wlan1")
  end)
  local has_cqueues = select(2, helper.run(helper.lua .. " -e \"require 'cqueues'\"")) == 0

  local run = has_cqueues and it or pending
  run("prints the events of both daemons' interfaces as they come, and a missing one's failure once #realtime",
      function()
    helper.start_daemon(dir .. "/wlan0", "--monitor", "--every", "400")
    helper.start_daemon(cases.HOSTAPD_DIR .. "/wlan1", "--monitor", "--events", "1")
    local output = helper.run("SUPSTAT_WATCH_SECONDS=1.5 LUA_PATH='" .. source_dir .. "/lua/?.lua;;' " ..
      example("cqueues/watch_links.lua", "wlan0 ap:wlan1 wlan2"))
    -- Each line, without its time stamp and a tick's time, counted.
    local lines = {}
    for line in output:gmatch("[^\n]+") do
      assert.matches("^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d ", line)
      local text = line:sub(21):gsub("^(.* TICK) %d+$", "%1")
      lines[text] = (lines[text] or 0) + 1
    end
    local ticks = lines["wlan0 wpa_supplicant <3> TICK"]
    assert.is_true(ticks ~= nil and ticks >= 2, output)
    lines["wlan0 wpa_supplicant <3> TICK"] = nil
    assert.are.same({
      ["wlan1 hostapd <3> EVENT-1"] = 1,
      ["wlan2 wpa_supplicant failed: connect wpa_supplicant fail"] = 1,
    }, lines)
  end)

end)

-- The shipped watchers of several links, in each loop, as a service
-- manager and a terminal stop them.
for _, loop in ipairs({"cqueues", "luv"}) do
  describe("examples/" .. loop .. "/watch_links.lua", function()
    after_each(function()
      helper.assert_nothing_left()
      os.remove(cases.HOSTAPD_DIR .. "/wlan1")
    end)
    local has_loop = select(2, helper.run(helper.lua .. " -e \"require '" .. loop .. "'\"")) == 0
    local run = has_loop and it or pending
    for _, case in ipairs({{"Ctrl-C", signal.SIGINT, true}, {"SIGTERM", signal.SIGTERM, false}}) do
      run("ends with status 0 on " .. case[1] .. ", every monitor closed, a missing daemon's search too #realtime",
          function()
        helper.start_daemon(dir .. "/wlan0", "--monitor", "--every", "400")
        helper.start_daemon(cases.HOSTAPD_DIR .. "/wlan1", "--monitor")
        local status, output = shared.signalled("LUA_PATH='" .. source_dir .. "/lua/?.lua;;' " ..
          example(loop .. "/watch_links.lua", "wlan0 ap:wlan1 wlan2"), case[2], case[3])
        assert.are.equal(0, status, output)
        assert.is_nil(output:find("traceback", 1, true), output)
        assert.matches("wlan0 wpa_supplicant <3> TICK", output)
        assert.matches("wlan2 wpa_supplicant failed: connect wpa_supplicant fail", output)
      end)
    end
    -- The search for wlan2 failed about 1 s in and sleeps to about 2 s;
    -- its daemon comes up between, and the stop comes before it wakes.
    run("ends with status 0 on SIGTERM when a missing daemon came up just before it #realtime", function()
      helper.start_daemon(dir .. "/wlan0", "--monitor", "--every", "400")
      local late
      local status, output = shared.signalled("LUA_PATH='" .. source_dir .. "/lua/?.lua;;' " ..
        example(loop .. "/watch_links.lua", "wlan0 wlan2"), signal.SIGTERM, false,
        function() late = helper.start_daemon(dir .. "/wlan2", "--monitor") end)
      assert.are.equal(0, status, output)
      assert.is_nil(output:find("traceback", 1, true), output)
      helper.stop_daemon(late)
      assert.are.equal(0, late.attached)
    end)
  end)
end
