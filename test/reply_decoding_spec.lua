local helper = require "spec_helper"
local supstat = require "supstat"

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

local cases = {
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
}

describe("decoding the reply", function()
  after_each(helper.assert_nothing_left)

  for _, case in ipairs(cases) do
    local name, reply, expected = case[1], case[2], case[3]
    it(name, function()
      local daemon = helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", helper.hex(reply))
      local _, count, result = helper.timed(supstat.status, "wlan0")
      assert.are.equal(1, count)
      assert.are.same(expected, result)
      for key, value in pairs(result) do
        assert.are.equal("string", type(key))
        assert.are.equal("string", type(value))
      end
      assert.are.equal(1, helper.stop_daemon(daemon))
    end)
  end
end)
