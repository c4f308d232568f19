-- The facts and case tables shared by the busted specs and by
-- plain_runner.lua, which runs them on interpreters that have no busted or
-- no luaposix. Plain Lua that runs on 5.1 to 5.4 and LuaJIT.
local cases = {
  -- The daemons the module must know, in its order: where each one's
  -- control sockets are (DIR/IFNAME, and DIR-IFNAME/IFNAME where
  -- per_interface_directory), what a call says when none can be reached,
  -- and the function that monitors it. A check holds supstat.daemons to
  -- this; every other check takes its daemons from here.
  daemons = {
    {name = "wpa_supplicant", directory = "/var/run/wpa_supplicant", per_interface_directory = true,
      connect_failure = "connect wpa_supplicant fail", monitor = "monitor"},
    {name = "hostapd", directory = "/var/run/hostapd", per_interface_directory = false,
      connect_failure = "connect hostapd fail", monitor = "ap_monitor"},
  },
  -- The most bytes of a reply that are read.
  REPLY_LIMIT = 4096,
  -- The longest a call waits for the daemon, in seconds.
  LIMIT = 1.0,
}
for _, daemon in ipairs(cases.daemons) do cases.daemons[daemon.name] = daemon end
-- What status() answers when no daemon can be reached, and hostapd's
-- questions; where the two daemons' control sockets are.
cases.FAILURE = cases.daemons.wpa_supplicant.connect_failure
cases.HOSTAPD_FAILURE = cases.daemons.hostapd.connect_failure
cases.DAEMON_DIR = cases.daemons.wpa_supplicant.directory
cases.HOSTAPD_DIR = cases.daemons.hostapd.directory

-- The window a call that should take about `seconds` is allowed, timed
-- in the calling process: a tenth less (a daemon's own timer may start
-- before the call), and a hundredth of the limit more, so that a call
-- that waits out the limit must end within 10 ms of it.
function cases.window(seconds)
  return seconds * 0.9, seconds + 0.01 * cases.LIMIT
end

-- The seconds this process has so far spent runnable but waiting for a
-- processor (the kernel's scheduler statistics; 0 where it keeps none).
-- A call's own time is its wall time less what it waited so: on a busy
-- machine a call whose wait ended on time may still run only later, and
-- that lateness is the machine's, not the call's.
-- With `pid`, the same of that process (a daemon whose answer is late for
-- want of a processor is late of its own).
function cases.queued(pid)
  -- Read again where a signal cut the read short (the timing checks run
  -- under storms of them).
  for _ = 1, 100 do
    local file = io.open("/proc/" .. (pid or "self") .. "/schedstat")
    if not file then return 0 end
    local text = file:read("*l")
    file:close()
    local waited = text and text:match("^%d+%s+(%d+)")
    if waited then return tonumber(waited) * 1e-9 end
  end
  return 0
end

-- `clock` (seconds) less the time the process waited for a processor
-- (`queued`, cases.queued unless given): the clock the timing checks
-- measure a call's own time on.
function cases.own_clock(clock, queued)
  queued = queued or cases.queued
  return function() return clock() - queued() end
end

-- The window of a whole request to a web server that waits out the
-- limit, timed by the client: its process starts and the server's own
-- work come on top of the call.
function cases.request_window(seconds)
  return seconds * 0.9, seconds + 0.6
end

-- A reply of `count` fields "field01=value 1" ..., and the fields.
function cases.numbered_fields(count)
  local lines, fields = {}, {}
  for i = 1, count do
    local key, value = string.format("field%02d", i), "value " .. i
    lines[i] = key .. "=" .. value .. "\n"
    fields[key] = value
  end
  return table.concat(lines), fields
end

-- Fields f001=..., each line `width` bytes long with its line feed.
local function fields(count, width)
  local lines, expected = {}, {}
  for i = 1, count do
    local key = string.format("f%03d", i)
    local value = string.rep(string.char(97 + i % 26), width - #key - 2)
    lines[i] = key .. "=" .. value .. "\n"
    expected[key] = value
  end
  return table.concat(lines), expected
end

local full_reply, full_fields = fields(64, 64)            -- exactly 4096 bytes
local near_reply, near_fields = fields(63, 64)
near_reply = near_reply .. "last=" .. string.rep("z", 57) .. "\n"  -- 4095 bytes
near_fields.last = string.rep("z", 57)
-- The last line starts at byte 4033 and ends past byte 4096, so the cut
-- leaves it without its line feed.
local long_reply = full_reply:sub(1, 4032) .. "f064=" .. string.rep("q", 100) .. "\ncut=lost\n"
local long_fields = {}
for key, value in pairs(full_fields) do long_fields[key] = value end
long_fields.f064 = nil

local real_reply = table.concat({
  "bssid=02:00:00:00:01:00", "freq=2412", "ssid=test net", "id=0", "mode=station",
  "pairwise_cipher=CCMP", "group_cipher=CCMP", "key_mgmt=WPA2-PSK", "wpa_state=COMPLETED",
  "ip_address=192.168.1.10", "address=02:00:00:00:00:00", "Supplicant PAE state=AUTHENTICATED",
  "suppPortStatus=Authorized", "EAP state=SUCCESS", "uuid=d3b4fd2a-1f08-5a7e-9d6c-2f1a7e0c9b11", "",
}, "\n")
local real_fields = {
  bssid = "02:00:00:00:01:00", freq = "2412", ssid = "test net", id = "0", mode = "station",
  pairwise_cipher = "CCMP", group_cipher = "CCMP", key_mgmt = "WPA2-PSK", wpa_state = "COMPLETED",
  ip_address = "192.168.1.10", address = "02:00:00:00:00:00",
  ["Supplicant PAE state"] = "AUTHENTICATED", suppPortStatus = "Authorized",
  ["EAP state"] = "SUCCESS", uuid = "d3b4fd2a-1f08-5a7e-9d6c-2f1a7e0c9b11",
}

-- The name=value lines of `text` (wpa_cli's output, or what a test
-- process printed) as fields, the way such lines read: the name up to the
-- first '=', the value up to the end of the line. The tests' one parser of
-- such text; the module's own decoding is checked against
-- expected_fields below instead.
function cases.fields_of(text)
  local found = {}
  for line in text:gmatch("([^\n]*)\n") do
    local name, value = line:match("^([^=]*)=(.*)$")
    if name then found[name] = value end
  end
  return found
end

-- What the decoding must give for `datagram`, read byte by byte as the
-- fuzzer's model reads it, not searched as the module searches it: the
-- receive keeps the first 4096 bytes and the text ends at a zero byte;
-- bytes go to the key until an '=', then to the value until a line feed,
-- which stores the pair; a pair still open at the end is not stored.
function cases.expected_fields(datagram)
  local expected, key, value, in_value = {}, {}, {}, false
  for i = 1, math.min(#datagram, cases.REPLY_LIMIT) do
    local byte = datagram:sub(i, i)
    if byte == "\0" then break end
    if not in_value then
      if byte == "=" then in_value = true else key[#key + 1] = byte end
    elseif byte == "\n" then
      expected[table.concat(key)] = table.concat(value)
      key, value, in_value = {}, {}, false
    else
      value[#value + 1] = byte
    end
  end
  return expected
end

local function every_byte()
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  return table.concat(bytes)
end

local function lines_of_64_kib()
  local lines = {}
  for i = 1, 1024 do lines[i] = string.format("k%04d=%s\n", i, string.rep("v", 57)) end
  return table.concat(lines)
end

-- Bytes from a small generator of its own, so that every run and every
-- interpreter sends the same replies.
local function noise(length, seed, alphabet)
  local bytes, state = {}, seed
  for i = 1, length do
    state = (state * 69069 + 1) % 4294967296
    local pick = math.floor(state / 65536)
    bytes[i] = alphabet and alphabet[pick % #alphabet + 1] or string.char(pick % 256)
  end
  return table.concat(bytes)
end

local separators = {"=", "\n", "=", "\n", "\0", "a", "b", " ", "\r", "\255"}

-- Replies and what status() must return for them, {name, reply bytes,
-- fields}: first the rules of the format, literal; then replies no daemon
-- should send (binary bytes, no line feeds, zero bytes, datagrams far over
-- the 4096 bytes that are read), of which only whole name=value lines from
-- the first 4096 bytes may come back.
cases.replies = {
  {"an empty datagram", "", {}},
  {"two lines", "a=1\nb=2\n", {a = "1", b = "2"}},
  {"a refusal without an equals sign", "UNKNOWN COMMAND\n", {}},
  {"a line without an equals sign joins the next key", "FAIL\nkey=v\n", {["FAIL\nkey"] = "v"}},
  {"further equals signs stay in the value", "a=b=c\n", {a = "b=c"}},
  {"a repeated key keeps its last value", "k=1\nj=x\nk=2\n", {k = "2", j = "x"}},
  {"a last line without a line feed is dropped", "a=1\nb=2", {a = "1"}},
  {"a reply ending in an equals sign drops that key", "a=1\nb=", {a = "1"}},
  {"a zero byte inside a value ends the text", "a=1\nb=2\0x\nc=3\n", {a = "1"}},
  {"a zero byte between lines ends the text", "a=1\n\0b=2\n", {a = "1"}},
  {"an empty key", "=v\n", {[""] = "v"}},
  {"an empty value", "k=\n", {k = ""}},
  {"a carriage return stays in the value", "k=v\r\n", {k = "v\r"}},
  {"spaces are kept", " k = v \n", {[" k "] = " v "}},
  {"bytes above 127 pass unchanged", "ssid=\195\169\255\n", {ssid = "\195\169\255"}},
  {"a real station's status", real_reply, real_fields},
  {"a reply of 4095 bytes keeps every field", near_reply, near_fields},
  {"a reply of 4096 bytes keeps every field", full_reply, full_fields},
  {"a longer reply is cut at 4096 bytes", long_reply, long_fields},
  {"every byte value in order", every_byte(), {}},
  {"every byte value after a line", "a=1\n" .. every_byte(), {a = "1"}},
  {"no line feed in 4096 bytes", string.rep("k=v;", 1024), {}},
  {"a line feed at byte 4097 is not read", "k=" .. string.rep("v", 4094) .. "\n", {}},
  {"only zero bytes", string.rep("\0", 4096), {}},
  {"a zero byte first", "\0a=1\n", {}},
}

local function add_reply(name, reply)
  cases.replies[#cases.replies + 1] = {name, reply, cases.expected_fields(reply)}
end
add_reply("64 KiB of lines", lines_of_64_kib())
add_reply("64 KiB of random bytes", noise(65536, 7))
add_reply("64 KiB of separators", noise(65536, 11, separators))
for seed = 1, 24 do
  local length = ({3, 17, 200, 1500, 4095, 4096, 4097, 9000})[seed % 8 + 1]
  add_reply(string.format("%d bytes of separators, seed %d", length, seed), noise(length, seed * 7919, separators))
end

-- Names no interface can have, each with the daemon path it would reach if
-- taken as it stands: a daemon listening there must get no request.
local dir = cases.DAEMON_DIR
cases.refused_names = {
  {"", nil},
  {"sub/wlan0", dir .. "/sub/wlan0"},
  {"../evil", "/var/run/evil"},
  {".", nil},
  {"..", nil},
  {"wlan0:1", dir .. "/wlan0:1"},
  {"wl an0", dir .. "/wl an0"},
  {"wlan0\t", dir .. "/wlan0\t"},
  {"wlan0\n", dir .. "/wlan0\n"},
  {"wlan0\0evil", dir .. "/wlan0"},
  {string.rep("a", 16), dir .. "/" .. string.rep("a", 16)},
  {string.rep("a", 200), nil},
  {"wlan\1600", dir .. "/wlan\1600"},
  {"wlan%d", dir .. "/wlan%d"},
}

cases.accepted_names = {"wlan0", "wlan0.100", "br-lan", "wlp0s20f3", ".x", "...", string.rep("w", 15)}

-- Which daemon socket a call reaches: {name, daemons {path, reply}, the
-- argument, the fields}.
cases.daemon_paths = {
  {"DIR/IFNAME when that exists", {{dir .. "/wlan0", "where=first\n"}, {dir .. "-wlan0/wlan0", "where=second\n"}},
    "wlan0", {where = "first"}},
  {"DIR-IFNAME/IFNAME otherwise", {{dir .. "-wlan0/wlan0", "where=second\n"}}, "wlan0", {where = "second"}},
  {"the named interface's only", {{dir .. "/wlan1", "where=wlan1\n"}, {dir .. "/wlan0", "where=wlan0\n"}},
    "wlan1", {where = "wlan1"}},
  {"a number's, in its string form", {{dir .. "/0", "where=zero\n"}}, 0, {where = "zero"}},
}

-- What lies where the daemon's socket should be, when nil and the message
-- come back: {name, what to make}. "directory": the daemon directory
-- without a socket; "file": a plain file at DIR/wlan0; "stale": a socket
-- at DIR-wlan0/wlan0 that no daemon holds any more.
cases.unreachable = {
  {"no daemon at either path", nil},
  {"a daemon directory without a socket", "directory"},
  {"a plain file where the socket should be", "file"},
  {"a socket that no daemon holds any more", "stale"},
}

-- How long a call takes: the stand-in daemon's options and the reply it
-- answers with (if any), whether it is stopped (SIGSTOP) once started, the
-- fields the call returns and about how many seconds it takes. Every time
-- is a share of the limit.
local LIMIT = cases.LIMIT
local function ms(seconds) return string.format("%d", math.floor(seconds * 1000 + 0.5)) end
cases.timing = {
  {name = "a daemon that never answers", options = {}, fields = {}, seconds = LIMIT},
  {name = "a daemon that never reads, its queue full", options = {"--fill", "--read-after", "-1"},
    fields = {}, seconds = LIMIT},
  {name = "a daemon that answers too late", options = {"--delay", ms(2 * LIMIT)}, answer = "late=1\n",
    fields = {}, seconds = LIMIT},
  {name = "a stopped daemon, its queue full", options = {"--fill"}, answer = "late=1\n", stopped = true,
    fields = {}, seconds = LIMIT},
  {name = "a daemon that makes room in its full queue after 0.3 of the limit",
    options = {"--fill", "--read-after", ms(0.3 * LIMIT)}, answer = "sent=1\n", fields = {sent = "1"},
    seconds = 0.3 * LIMIT},
  {name = "a daemon that answers after 0.7 of the limit", options = {"--delay", ms(0.7 * LIMIT)},
    answer = "late=0\n", fields = {late = "0"}, seconds = 0.7 * LIMIT},
  -- The wait for room and the wait for the reply share the one limit.
  {name = "a daemon that makes room after 0.8 of the limit and never answers",
    options = {"--fill", "--read-after", ms(0.8 * LIMIT)}, fields = {}, seconds = LIMIT},
}

-- What every web-server example answers (lua/supstat_http.lua),
-- checked against each host: {query string, status code, body}. The host
-- checks start the daemons these name: wlan0 answering http_daemon_reply,
-- silent0 never answering, refusing0 answering FAIL (which status() takes
-- for no answer), nothing at absent0.
cases.http_daemon_reply = "wpa_state=COMPLETED\nssid=home net\nfreq=2412\n"
local http_fields = {wpa_state = "COMPLETED", ssid = "home net", freq = "2412"}
local invalid = {error = "invalid interface name"}
cases.http = {
  {"ifname=wlan0", 200, http_fields},
  {"ifname=absent0", 503, {error = cases.FAILURE}},
  {"ifname=silent0", 504, {error = "no answer within one second"}},
  {"", 400, invalid},
  {"ifname=", 400, invalid},
  {"ifname=wl%2Fan0", 400, invalid},
  {"ifname=wl+an0", 400, invalid},
  {"ifname=wlan0&ifname=wlan0", 400, invalid},
  {"ifname=wl%61n0", 200, http_fields},
  {"other=1&ifname=wlan0&more", 200, http_fields},
  {"iface=wlan0", 400, invalid},
  -- The questions beside the status (the stand-in at wlan0 answers every
  -- request alike).
  {"ifname=wlan0&what=signal", 200, http_fields},
  {"ifname=wlan0&what=status", 200, http_fields},
  {"ifname=absent0&what=ap_status", 503, {error = cases.HOSTAPD_FAILURE}},
  {"ifname=absent0&what=ap_stations", 503, {error = cases.HOSTAPD_FAILURE}},
  {"ifname=wlan0&what=SET", 400, {error = "unknown question"}},
  {"ifname=wlan0&what=query", 400, {error = "unknown question"}},
  {"ifname=wlan0&what=monitor", 400, {error = "unknown question"}},
  {"ifname=wlan0&what=ap_monitor", 400, {error = "unknown question"}},
  {"ifname=wlan0&what=signal&what=status", 400, {error = "unknown question"}},
  {"ifname=refusing0&what=signal", 501, {error = "FAIL"}},
  -- status() takes a refusal for an answer without fields.
  {"ifname=refusing0", 200, {}},
}

-- A full SIGNAL_POLL reply, as wpa_supplicant writes one for a wireless
-- link, and its fields.
cases.signal_reply = "RSSI=-61\nLINKSPEED=144\nNOISE=-92\nFREQUENCY=5180\nWIDTH=80 MHz\n" ..
  "CENTER_FRQ1=5210\nAVG_RSSI=-60\nAVG_BEACON_RSSI=-59\n"
cases.signal_fields = {RSSI = "-61", LINKSPEED = "144", NOISE = "-92", FREQUENCY = "5180", WIDTH = "80 MHz",
  CENTER_FRQ1 = "5210", AVG_RSSI = "-60", AVG_BEACON_RSSI = "-59"}

-- Every question, status() included, in the module's order: its name
-- (also query()'s `what`), the request it sends, its daemon, an answer as
-- the daemon writes one (given to every request, so that a list asked in
-- parts ends where the same entry comes again) and what the decoding must
-- make of it. For a question of one request: what a refusal gives ("the
-- empty table" or "the word"), and `rows` for an answer of rows; the
-- lists asked in parts (`parts`) have checks of their own beside the
-- answer's. One check holds this list to supstat.questions.
local NETWORKS_HEADER = "network id / ssid / bssid / flags\n"
cases.questions = {
  {name = "status", request = "STATUS", daemon = "wpa_supplicant", refusal = "the empty table",
    answer = "bssid=02:00:00:00:01:00\nssid=home\nwpa_state=COMPLETED\n",
    decoded = {bssid = "02:00:00:00:01:00", ssid = "home", wpa_state = "COMPLETED"}},
  {name = "signal", request = "SIGNAL_POLL", daemon = "wpa_supplicant", refusal = "the word",
    answer = cases.signal_reply, decoded = cases.signal_fields},
  {name = "scan_results", request = "BSS FIRST", daemon = "wpa_supplicant", parts = true,
    answer = "id=7\nbssid=02:00:00:01:00:07\nfreq=2437\nlevel=-48\nssid=home\n",
    decoded = {["02:00:00:01:00:07"] = {id = "7", bssid = "02:00:00:01:00:07", freq = "2437", level = "-48",
      ssid = "home"}}},
  {name = "networks", request = "LIST_NETWORKS", daemon = "wpa_supplicant", refusal = "the word", rows = true,
    answer = NETWORKS_HEADER .. "0\thome\tany\t[CURRENT]\n1\tcafe\t02:00:00:01:00:02\t[DISABLED]\n",
    decoded = {{id = "0", ssid = "home", bssid = "any", flags = "[CURRENT]"},
      {id = "1", ssid = "cafe", bssid = "02:00:00:01:00:02", flags = "[DISABLED]"}}},
  {name = "mib", request = "MIB", daemon = "wpa_supplicant", refusal = "the word",
    answer = "dot11RSNAOptionImplemented=TRUE\ndot11RSNAConfigVersion=1\n",
    decoded = {dot11RSNAOptionImplemented = "TRUE", dot11RSNAConfigVersion = "1"}},
  {name = "ap_status", request = "STATUS", daemon = "hostapd", refusal = "the word",
    answer = "state=ENABLED\nchannel=6\nnum_sta[0]=2\n",
    decoded = {state = "ENABLED", channel = "6", ["num_sta[0]"] = "2"}},
  {name = "ap_stations", request = "STA-FIRST", daemon = "hostapd", parts = true,
    answer = "02:00:00:00:02:01\nflags=[AUTH][ASSOC][AUTHORIZED]\naid=1\nsignal=-52\n",
    decoded = {["02:00:00:00:02:01"] = {flags = "[AUTH][ASSOC][AUTHORIZED]", aid = "1", signal = "-52"}}},
  {name = "ap_config", request = "GET_CONFIG", daemon = "hostapd", refusal = "the word",
    answer = "bssid=02:00:00:00:01:00\nssid=home\nwpa=2\nkey_mgmt=WPA-PSK\n",
    decoded = {bssid = "02:00:00:00:01:00", ssid = "home", wpa = "2", key_mgmt = "WPA-PSK"}},
  {name = "ap_mib", request = "MIB", daemon = "hostapd", refusal = "the word",
    answer = "dot11RSNAEnabled=TRUE\ndot11RSNAPreauthenticationEnabled=FALSE\n",
    decoded = {dot11RSNAEnabled = "TRUE", dot11RSNAPreauthenticationEnabled = "FALSE"}},
}

-- The stand-in's station i (its --stations mode): address and fields.
function cases.station(i)
  return string.format("02:00:00:00:%02x:%02x", math.floor(i / 256), i % 256),
    {flags = "[AUTH][AUTHORIZED]", aid = tostring(i + 1), dot1xAuthSessionUserName = "user" .. i}
end

-- The stand-in's network i in range (--bss): its bssid and its fields.
function cases.network(i)
  local bssid = string.format("02:00:00:01:%02x:%02x", math.floor(i / 256), i % 256)
  return bssid, {id = tostring(3 * i + 7), bssid = bssid, freq = tostring(2412 + 5 * (i % 13)), beacon_int = "100",
    capabilities = "0x0411", qual = "0", noise = "-92", level = tostring(-30 - i % 60),
    tsf = "0000000000000000", age = tostring(i % 7), flags = "[WPA2-PSK-CCMP][ESS]", ssid = "net " .. i}
end

-- A table as text, keys sorted: for comparing results in plain Lua.
function cases.show(value)
  if type(value) ~= "table" then return string.format("%q", tostring(value)) end
  local keys, by_text = {}, {}
  for key in pairs(value) do
    keys[#keys + 1] = tostring(key)
    by_text[tostring(key)] = key
  end
  table.sort(keys)
  local parts = {}
  for _, key in ipairs(keys) do parts[#parts + 1] = string.format("[%q]=%s", key, cases.show(value[by_text[key]])) end
  return "{" .. table.concat(parts, ", ") .. "}"
end

-- Raises an error naming `what` unless `actual` shows as `expected` does.
function cases.expect(expected, actual, what)
  if cases.show(expected) ~= cases.show(actual) then
    error(string.format("%s: expected %s, got %s", what or "result", cases.show(expected), cases.show(actual)), 2)
  end
end

-- Runs a shell command line; raises an error naming it when it fails.
function cases.run(command)
  local ok = os.execute(command)
  assert(ok == true or ok == 0, command)
end
local run = cases.run

-- What can become of /tmp, where the client files go: {name, make it so,
-- undo it}. Only a root caller in a private mount namespace may.
cases.client_directory_faults = {
  {"/tmp read-only", function() run("mount -o remount,ro /tmp") end,
    function() run("mount -o remount,rw /tmp") end},
  {"/tmp out of inodes", function()
    run("mount -t tmpfs -o nr_inodes=8,mode=1777 tmpfs /tmp")
    for i = 1, 16 do
      local file = io.open("/tmp/filler" .. i, "w")
      if not file then break end
      file:close()
    end
    assert(not io.open("/tmp/one-more", "w"), "/tmp is not full")
  end, function() run("umount /tmp") end},
  -- Others could rename the client file and put a socket of their own
  -- in its place: the file is not made there at all.
  {"/tmp not sticky", function() run("chmod 0777 /tmp") end, function() run("chmod 1777 /tmp") end},
}

return cases
