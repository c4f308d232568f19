-- On real radios: the kernel's simulated 802.11 radios in a throwaway VM
-- (fixtures/radio-vm), hostapd and wpa_supplicant on them as a router
-- and its clients run them (fixtures/radios.sh). Every question against
-- what wpa_cli and hostapd_cli say on the same interface in the same
-- moment; interfaces(); the monitors through roams, a station leaving
-- and coming back, and a daemon restarted; the one action, a scan.
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"
local ppoll = require "posix.poll"
local socket = require "posix.sys.socket"
local unistd = require "posix.unistd"
local entries = require "directory"

local env = os.getenv
local AP1, AP2, CAFE, CLIENT = env("RADIO_AP_HOME1"), env("RADIO_AP_HOME2"), env("RADIO_AP_CAFE"), env("RADIO_CLIENT")
local BSS1, BSS2, BSS_CAFE = env("RADIO_BSS_HOME1"), env("RADIO_BSS_HOME2"), env("RADIO_BSS_CAFE")
local CLIENT_ADDRESS = "02:00:00:00:03:00"
local SPARE = env("RADIO_SPARE")
local OUT = env("RADIO_OUT")

local function run(command)
  local pipe = assert(io.popen(command .. " 2>&1"))
  local output = pipe:read("*a")
  pipe:close()
  return output
end
local function wpa_cli(ifname, command) return run("wpa_cli -i " .. ifname .. " " .. command) end
local function hostapd_cli(ifname, command) return run("hostapd_cli -i " .. ifname .. " " .. command) end

-- The events every monitor read, for the event table's fixture data.
local recorded = {}
local function record(text)
  if text and not recorded[text] then
    recorded[text] = true
    recorded[#recorded + 1] = text
  end
end

local function lines(text)
  local found = {}
  for line in text:gmatch("[^\n]+") do found[#found + 1] = line end
  return found
end

-- name=value lines, as the command-line tools print a reply of fields.
local function fields_of(text)
  local fields = {}
  for _, line in ipairs(lines(text)) do
    local name, value = line:match("^([^=]+)=(.*)$")
    if name then fields[name] = value end
  end
  return fields
end

-- hostapd_cli all_sta: each station's address on a line, then its fields.
local function stations_of(text)
  local stations, current = {}, nil
  for _, line in ipairs(lines(text)) do
    if line:match("^%x%x:%x%x:%x%x:%x%x:%x%x:%x%x$") then
      current = {}
      stations[line] = current
    elseif current then
      local name, value = line:match("^([^=]+)=(.*)$")
      if name then current[name] = value end
    end
  end
  return stations
end

-- A table under a header line, its columns split at tabs.
local function rows_of(text, columns)
  local rows = {}
  for i, line in ipairs(lines(text)) do
    if i > 1 then
      local row, n = {}, 0
      for column in (line .. "\t"):gmatch("([^\t]*)\t") do
        n = n + 1
        if columns[n] then row[columns[n]] = column end
      end
      rows[#rows + 1] = row
    end
  end
  return rows
end

local function keys(t)
  local found = {}
  for k in pairs(t) do found[#found + 1] = k end
  table.sort(found)
  return found
end

-- Fields read by the tool between two of the module's: each of the
-- tool's fields is the module's before or after (a number between the
-- two where it grew), and the names are the same.
local function assert_same_moment(what, before, tool, after)
  assert.are.same(keys(tool), keys(before), what .. ": the fields' names")
  for name, value in pairs(tool) do
    local a, b = before[name], after[name]
    local n, na, nb = tonumber(value), tonumber(a), tonumber(b)
    -- A count that grew, or one that began again between the two (a
    -- station's inactive time, a network's age).
    local between = n and na and nb and (na <= nb and n >= na and n <= nb or na > nb and (n >= na or n <= nb))
    local same = value == a or value == b or between
    assert.is_true(same and true or false, string.format("%s: %s is %q to the tool, %q and %q to the module",
      what, name, value, tostring(a), tostring(b)))
  end
end

-- The oracle of each question: the tool's command on that interface and
-- how its output reads; and the interfaces it is asked on.
local oracles = {
  status = {wpa_cli, "status", fields_of},
  signal = {wpa_cli, "signal_poll", fields_of},
  mib = {wpa_cli, "mib", fields_of},
  ap_status = {hostapd_cli, "status", fields_of},
  ap_config = {hostapd_cli, "get_config", fields_of},
  ap_mib = {hostapd_cli, "mib", fields_of},
  ap_stations = {hostapd_cli, "all_sta", stations_of},
}
local client_links = {CLIENT}
local access_points = {AP1, AP2, CAFE}

local function wait_event(m, seconds, wanted)
  local deadline = helper.now() + seconds
  while true do
    local left = deadline - helper.now()
    if left <= 0 then return nil end
    local text = m:wait(left)
    record(text)
    if text and wanted(text) then return text end
  end
end

local function named(name, address)
  return function(text)
    local event, fields = supstat.parse_event(text)
    return event == name and (address == nil or fields.address == address)
  end
end

local function bss_of_client()
  return fields_of(wpa_cli(CLIENT, "status")).bssid
end

-- Has the client connect again, and waits (at most 30 s) until it has.
local function reconnect_client()
  wpa_cli(CLIENT, "reconnect")
  local deadline = helper.now() + 30
  while fields_of(wpa_cli(CLIENT, "status")).wpa_state ~= "COMPLETED" and helper.now() < deadline do
    helper.sleep(0.2)
  end
end

describe("#radios on the simulated radios", function()
  it("runs where the radio VM's daemons are", function()
    assert(AP1 and CLIENT, "run inside fixtures/radio-vm through fixtures/radios.sh (busted --run=radios)")
  end)

  it("interfaces() lists every link with a daemon and nothing that is no network interface", function()
    local found, notes = supstat.interfaces()
    assert.is_nil(notes)
    assert.are.same({wpa_supplicant = {CLIENT}, hostapd = {"wlan0", "wlan1", "wlan2"}}, found)
    -- The P2P Device's socket is there, and left out.
    assert.is_truthy(unistd.access(cases.DAEMON_DIR .. "/p2p-dev-" .. CLIENT))
    for _, names in pairs(found) do
      for _, name in ipairs(names) do
        local link = assert(supstat.link(name))
        assert.is_true(link.wireless, name)
      end
    end
  end)

  it("has an oracle for every question", function()
    for _, name in ipairs(supstat.questions) do
      assert.is_truthy(oracles[name] or name == "scan_results" or name == "networks", name)
    end
  end)

  for _, name in ipairs(supstat.questions) do
    local oracle = oracles[name]
    if oracle then
      local daemon = supstat.questions[name]
      local ifnames = daemon == "hostapd" and access_points or client_links
      it(name .. "() field for field with the daemon's own tool, on " .. table.concat(ifnames, ", "), function()
        for _, ifname in ipairs(ifnames) do
          local before = assert(supstat[name](ifname))
          local tool = oracle[3](oracle[1](ifname, oracle[2]))
          local after = assert(supstat[name](ifname))
          if name == "ap_stations" then
            assert.are.same(keys(tool), keys(before), "the stations of " .. ifname)
            for address, station in pairs(tool) do
              assert_same_moment(name .. " " .. ifname .. " " .. address, before[address], station,
                after[address] or before[address])
            end
          else
            assert_same_moment(name .. " on " .. ifname, before, tool, after)
          end
        end
      end)
    end
  end

  it("ap_stations() gives the 16 stations of the busy access point, with their signal, rates and bytes", function()
    local stations = assert(supstat.ap_stations(AP1))
    assert.are.equal(16, #keys(stations))
    for address, station in pairs(stations) do
      assert.is_truthy(address:match("^02:00:00:00:%x%x:00$"), address)
      assert.are.equal("-30", station.signal)
      assert.is_truthy(tonumber(station.rx_bytes) > 0 and tonumber(station.tx_bytes) > 0, address)
      assert.is_truthy(station.supported_rates and station.rx_rate_info, address)
      assert.is_truthy(station.flags:find("[AUTHORIZED]", 1, true), address)
    end
    assert.are.equal(16, tonumber(assert(supstat.ap_status(AP1))["num_sta[0]"]))
  end)

  it("scan_results() row for row with scan_results, field for field with bss, information elements and all", function()
    local before = assert(supstat.scan_results(CLIENT))
    local rows = rows_of(wpa_cli(CLIENT, "scan_results"), {"bssid", "freq", "level", "flags", "ssid"})
    local seen = {}
    for _, row in ipairs(rows) do
      local entry = assert(before[row.bssid], row.bssid)
      for column, value in pairs(row) do
        assert.are.equal(value, entry[column], row.bssid .. " " .. column)
      end
      seen[#seen + 1] = row.bssid
      local first = assert(supstat.scan_results(CLIENT))[row.bssid]
      local tool = fields_of(wpa_cli(CLIENT, "bss " .. row.bssid))
      assert_same_moment("bss " .. row.bssid, first, tool, assert(supstat.scan_results(CLIENT))[row.bssid])
      -- The first information element is the SSID's.
      local ie = entry.ie
      local length = tonumber(ie:sub(3, 4), 16)
      assert.are.equal("00", ie:sub(1, 2))
      assert.are.equal(entry.ssid, (ie:sub(5, 4 + 2 * length):gsub("%x%x", function(h)
        return string.char(tonumber(h, 16))
      end)))
    end
    table.sort(seen)
    assert.are.same({BSS1, BSS2, BSS_CAFE}, seen)
    assert.are.same(seen, keys(before))
  end)

  it("networks() row for row with list_networks", function()
    for _, ifname in ipairs(client_links) do
      local rows = rows_of(wpa_cli(ifname, "list_networks"), {"id", "ssid", "bssid", "flags"})
      assert.are.same(rows, assert(supstat.networks(ifname)))
      assert.are.equal(1, #rows)
    end
  end)

  it("signal() of a client that is not associated is the daemon's refusal, not a wired link's", function()
    wpa_cli(CLIENT, "disconnect")
    finally(function()
      reconnect_client()
    end)
    helper.sleep(0.5)
    local fields, word = supstat.signal(CLIENT)
    assert.is_nil(fields)
    assert.are.equal("FAIL", word)
    assert.are.equal("DISCONNECTED", assert(supstat.status(CLIENT)).wpa_state)
    assert.is_true(assert(supstat.link(CLIENT)).wireless)
  end)

  describe("the monitors", function()
    local client, ap1, ap2

    before_each(function()
      client = assert(supstat.monitor(CLIENT))
      ap1 = assert(supstat.ap_monitor(AP1))
      ap2 = assert(supstat.ap_monitor(AP2))
    end)
    after_each(function()
      for _, m in ipairs({client, ap1, ap2}) do m:close() end
    end)

    local function roam(to)
      assert.are.equal("OK\n", wpa_cli(CLIENT, "roam " .. to))
    end

    it("tell a roam: the client's the new BSS, the new access point's the station", function()
      if bss_of_client() ~= BSS1 then
        roam(BSS1)
        assert.is_truthy(wait_event(client, 10, named("CTRL-EVENT-CONNECTED", BSS1)))
      end
      roam(BSS2)
      assert.is_truthy(wait_event(client, 10, named("CTRL-EVENT-CONNECTED", BSS2)), "the client's monitor")
      assert.is_truthy(wait_event(ap2, 10, named("AP-STA-CONNECTED", CLIENT_ADDRESS)), "the new access point's")
      assert.are.equal(BSS2, assert(supstat.status(CLIENT)).bssid)
      assert.is_truthy(assert(supstat.ap_stations(AP2))[CLIENT_ADDRESS])
      assert.are.equal("2412", assert(supstat.signal(CLIENT)).FREQUENCY)
    end)

    it("tell a station leaving and coming back, on both sides", function()
      local at = bss_of_client()
      local ap = at == BSS1 and ap1 or ap2
      wpa_cli(CLIENT, "disconnect")
      local left = wait_event(client, 10, named("CTRL-EVENT-DISCONNECTED", at))
      assert.is_truthy(left, "the client's monitor")
      local _, fields = supstat.parse_event(left)
      assert.are.equal("1", fields.locally_generated)
      assert.is_truthy(wait_event(ap, 10, named("AP-STA-DISCONNECTED", CLIENT_ADDRESS)), "the access point's")
      wpa_cli(CLIENT, "reconnect")
      assert.is_truthy(wait_event(client, 20, named("CTRL-EVENT-CONNECTED")), "the client's, again")
      local now = bss_of_client()
      local now_ap = now == BSS1 and ap1 or ap2
      assert.is_truthy(wait_event(now_ap, 10, named("AP-STA-CONNECTED", CLIENT_ADDRESS)), "the access point's, again")
    end)

    it("go on through a daemon restarted on its radio", function()
      run(os.getenv("SUPSTAT_SOURCE_DIR") .. "/fixtures/radios.sh restart home2")
      assert.is_truthy(wait_event(ap2, 10, function(text) return text == "MONITOR-DETACHED" end))
      assert.is_truthy(wait_event(ap2, 20, function(text) return text == "MONITOR-ATTACHED" end))
      assert.are.equal("ENABLED", assert(supstat.ap_status(AP2)).state)
      run(os.getenv("SUPSTAT_SOURCE_DIR") .. "/fixtures/radios.sh restart client")
      assert.is_truthy(wait_event(client, 10, function(text) return text == "MONITOR-DETACHED" end))
      assert.is_truthy(wait_event(client, 20, function(text) return text == "MONITOR-ATTACHED" end))
      assert.is_truthy(wait_event(client, 30, named("CTRL-EVENT-CONNECTED")))
      assert.are.equal("COMPLETED", assert(supstat.status(CLIENT)).wpa_state)
    end)

    -- A control socket of the test's own, attached beside the module's
    -- monitor: when the daemon's event reaches it, the daemon has sent it.
    local function raw_monitor(ifname)
      local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
      assert(socket.bind(fd, {family = socket.AF_UNIX, path = "/tmp/radios/raw-" .. ifname}))
      assert(socket.connect(fd, {family = socket.AF_UNIX, path = cases.DAEMON_DIR .. "/" .. ifname}))
      assert(socket.send(fd, "ATTACH"))
      assert(ppoll.rpoll(fd, 1000) == 1)
      assert.are.equal("OK\n", socket.recv(fd, 64))
      return fd
    end

    it("give a roam's event as soon as the daemon sent it, over 20 roams", function()
      -- The test's own socket attached before the module's monitor; the
      -- daemon sends each event to both at once, in an order of its own.
      client:close()
      local raw = raw_monitor(CLIENT)
      finally(function()
        unistd.close(raw)
        os.remove("/tmp/radios/raw-" .. CLIENT)
      end)
      client = assert(supstat.monitor(CLIENT))
      local delays = {}
      for i = 1, 20 do
        local to = bss_of_client() == BSS1 and BSS2 or BSS1
        roam(to)
        local sent, read
        local deadline = helper.now() + 10
        while not (sent and read) and helper.now() < deadline do
          local fds = {[raw] = {events = {IN = true}}, [client:fd()] = {events = {IN = true}}}
          ppoll.poll(fds, 100)
          if fds[raw].revents and fds[raw].revents.IN then
            local text = socket.recv(raw, 4096)
            if text and text:find("CTRL-EVENT-CONNECTED", 1, true) and text:find(to, 1, true) then
              sent = sent or helper.now()
            end
          end
          local text = client:read()
          while text do
            record(text)
            if named("CTRL-EVENT-CONNECTED", to)(text) then read = read or helper.now() end
            text = client:read()
          end
        end
        assert.is_truthy(sent and read, "roam " .. i .. " to " .. to)
        delays[#delays + 1] = read - sent
      end
      table.sort(delays)
      -- Below zero where read() had it before the daemon's send to the
      -- test's own socket had come.
      print(string.format("\nevent to read(), over 20 roams: median %.2f ms, from %.2f to %.2f ms",
        delays[10] * 1000, delays[1] * 1000, delays[20] * 1000))
      assert.is_true(math.abs(delays[20]) < cases.LIMIT, "slowest " .. delays[20])
    end)

    it("the old access point lets a station that roamed away go after its inactivity limit", function()
      if bss_of_client() ~= BSS1 then
        roam(BSS1)
        assert.is_truthy(wait_event(ap1, 10, named("AP-STA-CONNECTED", CLIENT_ADDRESS)))
      end
      roam(BSS2)
      assert.is_truthy(wait_event(client, 10, named("CTRL-EVENT-CONNECTED", BSS2)))
      local limit = tonumber(env("RADIO_INACTIVITY"))
      -- Nothing at once.
      assert.is_nil(wait_event(ap1, 2, named("AP-STA-DISCONNECTED", CLIENT_ADDRESS)))
      assert.is_truthy(assert(supstat.ap_stations(AP1))[CLIENT_ADDRESS])
      -- hostapd looks at a station every `limit` seconds from its
      -- association, polls it once it finds it idle, and lets it go when
      -- the poll goes unanswered: some two to four times the limit after
      -- the roam.
      local start = helper.now() - 2
      assert.is_truthy(wait_event(ap1, 5 * limit + 10, named("AP-STA-DISCONNECTED", CLIENT_ADDRESS)))
      local told = helper.now() - start
      -- Its list holds the station a little longer, until hostapd's
      -- deauthentication timer has run.
      local gone
      while helper.now() - start < 5 * limit + 20 do
        if not assert(supstat.ap_stations(AP1))[CLIENT_ADDRESS] then
          gone = helper.now() - start
          break
        end
        helper.sleep(0.1)
      end
      print(string.format("\nthe old access point told the station gone %.1f s after the roam " ..
        "(its inactivity limit %d s), and its list let it go at %.1f s", told, limit, gone or -1))
      assert.is_truthy(gone, "the station is still in the old access point's list")
    end)
  end)

  describe("scan()", function()
    it("has the radio scan, and a monitor tells the results", function()
      local m = assert(supstat.monitor(CLIENT))
      finally(function() m:close() end)
      assert.is_true(supstat.scan(CLIENT))
      -- A second one while the first runs: the daemon's word.
      local again, word = supstat.scan(CLIENT)
      if again == nil then assert.are.equal("FAIL-BUSY", word) end
      assert.is_truthy(wait_event(m, 15, named("CTRL-EVENT-SCAN-RESULTS")))
      assert.are.equal(3, #keys(assert(supstat.scan_results(CLIENT))))
    end)
  end)

  -- An SSID is whatever bytes a nearby radio's owner chose. One with a
  -- quote and words of fields in it, on an access point of the test's own
  -- (the spare radio, no control socket), which the client tries with a
  -- wrong key: the daemon tells it with the quote escaped.
  it("parse_event() reads an SSID holding a quote and fields as one value", function()
    local ssid = 'a" ifname=evil0 reason=FORGED x'
    local hex = ssid:gsub(".", function(c) return string.format("%02x", c:byte()) end)
    local conf, pid_file = "/tmp/radios/hostile.conf", "/tmp/radios/hostile.pid"
    local file = assert(io.open(conf, "w"))
    file:write("interface=", SPARE, "\ndriver=nl80211\nssid2=", hex, "\nhw_mode=g\nchannel=11\n",
      "wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_passphrase=the right passphrase\n")
    file:close()
    run("hostapd -B -P " .. pid_file .. " " .. conf)
    local m = assert(supstat.monitor(CLIENT))
    local id = wpa_cli(CLIENT, "add_network"):match("(%d+)%s*$")
    finally(function()
      m:close()
      local pids = io.open(pid_file)
      if pids then
        run("kill " .. assert(pids:read("*n")))
        pids:close()
      end
      wpa_cli(CLIENT, "remove_network " .. id)
      wpa_cli(CLIENT, "enable_network all")
      reconnect_client()
    end)
    assert.is_truthy(id)
    assert.are.equal("OK\n", wpa_cli(CLIENT, "set_network " .. id .. " ssid " .. hex))
    assert.are.equal("OK\n", wpa_cli(CLIENT, "set_network " .. id .. [[ psk '"a wrong passphrase"']]))
    assert.are.equal("OK\n", wpa_cli(CLIENT, "select_network " .. id))
    local text = wait_event(m, 60, named("CTRL-EVENT-SSID-TEMP-DISABLED"))
    assert.is_truthy(text, "no CTRL-EVENT-SSID-TEMP-DISABLED for the wrong key")
    local _, fields = supstat.parse_event(text)
    assert.are.equal([[a\" ifname=evil0 reason=FORGED x]], fields.ssid)
    assert.are.equal(id, fields.id)
    assert.are.equal("WRONG_KEY", fields.reason)
    assert.is_nil(fields.ifname)
  end)

  it("leaves no file behind", function()
    -- The daemons' folder, and where the VM mounts a source or build tree
    -- that lies under /tmp (a clone there).
    local ours = {radios = true}
    for _, tree in ipairs({env("SUPSTAT_SOURCE_DIR"), env("SUPSTAT_BUILD_DIR")}) do
      local top = tree:match("^/tmp/([^/]+)")
      if top then ours[top] = true end
    end
    local left = {}
    for _, name in ipairs(entries("/tmp")) do
      if not ours[name] then left[#left + 1] = name end
    end
    assert.are.same({}, left)
    if OUT then
      local file = assert(io.open(OUT .. "/events.txt", "w"))
      file:write(table.concat(recorded, "\n"), "\n")
      file:close()
    end
  end)
end)
