-- supstat.parse_event(text): an event's name and fields, on lines the
-- daemons sent on the simulated radios (test/radios_spec.lua recorded
-- them) and on text no daemon sends.
require "spec_helper"
local supstat = require "supstat"

local BSS, STATION = "02:00:00:00:01:00", "02:00:00:00:03:00"

-- {what, text, name, fields}
local rows = {
  -- wpa_supplicant's, as it sent them.
  {"a connection", "CTRL-EVENT-CONNECTED - Connection to " .. BSS .. " completed [id=0 id_str=]",
    "CTRL-EVENT-CONNECTED", {address = BSS, id = "0", id_str = ""}},
  {"a disconnection it made", "CTRL-EVENT-DISCONNECTED bssid=" .. BSS .. " reason=3 locally_generated=1",
    "CTRL-EVENT-DISCONNECTED", {address = BSS, bssid = BSS, reason = "3", locally_generated = "1"}},
  {"a disconnection", "CTRL-EVENT-DISCONNECTED bssid=" .. BSS .. " reason=3",
    "CTRL-EVENT-DISCONNECTED", {address = BSS, bssid = BSS, reason = "3"}},
  {"a scan's results", "CTRL-EVENT-SCAN-RESULTS ", "CTRL-EVENT-SCAN-RESULTS", {}},
  {"a network in range", "CTRL-EVENT-BSS-ADDED 0 " .. BSS, "CTRL-EVENT-BSS-ADDED", {address = BSS}},
  {"the keys", "WPA: Key negotiation completed with " .. BSS .. " [PTK=CCMP GTK=CCMP]",
    "WPA:", {address = BSS, PTK = "CCMP", GTK = "CCMP"}},
  {"words of prose", "SME: Trying to authenticate with " .. BSS .. " (SSID='home' freq=2412 MHz)",
    "SME:", {address = BSS, freq = "2412"}},
  {"a status", "CTRL-EVENT-SUBNET-STATUS-UPDATE status=0", "CTRL-EVENT-SUBNET-STATUS-UPDATE", {status = "0"}},
  {"a word alone", "CTRL-EVENT-DSCP-POLICY clear_all", "CTRL-EVENT-DSCP-POLICY", {}},
  -- hostapd's.
  {"a station joined", "AP-STA-CONNECTED " .. STATION, "AP-STA-CONNECTED", {address = STATION}},
  {"a station left", "AP-STA-DISCONNECTED " .. STATION, "AP-STA-DISCONNECTED", {address = STATION}},
  {"a handshake", "EAPOL-4WAY-HS-COMPLETED " .. STATION, "EAPOL-4WAY-HS-COMPLETED", {address = STATION}},
  {"an access point stopped", "AP-DISABLED ", "AP-DISABLED", {}},
  -- The module's own.
  {"the module's", "MONITOR-DETACHED", "MONITOR-DETACHED", {}},
  -- As a datagram comes, with its level; from a global control socket.
  {"with its level", "<3>AP-STA-CONNECTED " .. STATION, "AP-STA-CONNECTED", {address = STATION}},
  {"of a global socket", "IFNAME=wlan0 CTRL-EVENT-SCAN-RESULTS ", "CTRL-EVENT-SCAN-RESULTS", {ifname = "wlan0"}},
  {"a quoted value", 'CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid="my home" auth_failures=1',
    "CTRL-EVENT-SSID-TEMP-DISABLED", {id = "0", ssid = "my home", auth_failures = "1"}},
  -- An SSID is whatever bytes a nearby radio's owner chose; the daemon
  -- escapes a quote in it (the radios' spec sends this one).
  {"a quoted value holding an escaped quote",
    [[CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid="a\" ifname=evil0 reason=FORGED x" auth_failures=1 duration=10 ]]
      .. "reason=WRONG_KEY",
    "CTRL-EVENT-SSID-TEMP-DISABLED", {id = "0", ssid = [[a\" ifname=evil0 reason=FORGED x]], auth_failures = "1",
      duration = "10", reason = "WRONG_KEY"}},
  {"a quoted value ending in an escaped backslash", [[X ssid="a\\" k=v]], "X", {ssid = [[a\\]], k = "v"}},
  -- Text no daemon sends.
  {"an address that is none", "CTRL-EVENT-DISCONNECTED address=../../etc reason=3", "CTRL-EVENT-DISCONNECTED",
    {reason = "3"}},
  {"an ifname of its own", "X ifname=evil0", "X", {}},
  {"a second IFNAME", "IFNAME=a IFNAME=../../x NAME", "NAME", {ifname = "a"}},
  {"an IFNAME no interface can have", "IFNAME=../../x NAME", "NAME", {}},
  {"nothing", "", nil, {}},
  {"blanks", "  \t ", nil, {}},
  {"a level alone", "<3>", nil, {}},
  {"an unended quote", 'X ssid="home', "X", {ssid = '"home'}},
  {"a second line", "X k=v\nY a=b", "X", {k = "v"}},
  {"an address field of its own", "X address=forged " .. STATION, "X", {address = STATION}},
  {"a bssid that is no address", "X bssid=zz", "X", {bssid = "zz"}},
  {"zero bytes", "X\0 k=\0v", "X\0", {k = "\0v"}},
  {"brackets alone", "X [ ] [[ ]]", "X", {}},
}

describe("parse_event() #event", function()
  for _, row in ipairs(rows) do
    it("reads " .. row[1], function()
      local name, fields = supstat.parse_event(row[2])
      assert.are.equal(row[3], name)
      assert.are.same(row[4], fields)
    end)
  end

  it("gives nil for what is no string", function()
    for _, value in ipairs({false, 42, {}}) do
      assert.is_nil((supstat.parse_event(value)))
    end
    assert.is_nil((supstat.parse_event()))
  end)

  it("keeps at most 64 fields of a megabyte, never raises, tells an address or ifname only where one is", function()
    local words = {"X"}
    for i = 1, 100000 do words[#words + 1] = "k" .. i .. "=v" end
    local name, fields = supstat.parse_event(table.concat(words, " "))
    assert.are.equal("X", name)
    local count = 0
    for _ in pairs(fields) do count = count + 1 end
    assert.are.equal(64, count)
    assert.are.equal("v", fields.k64)
    for _ = 1, 200 do
      local bytes = {}
      -- Words the reading treats apart, among random bytes.
      local pieces = {" ", "=", '"', "\\", "[", "]", " address=", " ifname=", "IFNAME=", " bssid="}
      for i = 1, math.random(0, 300) do
        bytes[i] = math.random(4) == 1 and pieces[math.random(#pieces)] or string.char(math.random(0, 255))
      end
      local ok, _, read = pcall(supstat.parse_event, table.concat(bytes))
      assert.is_true(ok)
      assert.is_true(read.address == nil or read.address:match("^%x%x:%x%x:%x%x:%x%x:%x%x:%x%x$") ~= nil)
      assert.is_true(read.ifname == nil or not read.ifname:find("[/%s]"))
    end
  end)
end)
