-- Replies no daemon should send: binary bytes, no line feeds, zero bytes,
-- datagrams far over the 4096 bytes that are read. Only whole name=value
-- lines from the first 4096 bytes (up to a zero byte) may come back.
local helper = require "spec_helper"
local supstat = require "supstat"

local REPLY_LIMIT = 4096
local reply_file = "/run/hostile-reply"

-- What the decoding must give for `datagram`, written apart from the
-- module's own code: cut where the receive stops and at the first zero
-- byte, then take each key up to an '=' and its value up to the next '\n'.
local function model(datagram)
  local text = datagram:sub(1, REPLY_LIMIT)
  text = text:sub(1, (text:find("\0", 1, true) or #text + 1) - 1)
  local fields, position = {}, 1
  while true do
    local equals = text:find("=", position, true)
    if not equals then break end
    local line_feed = text:find("\n", equals + 1, true)
    if not line_feed then break end
    fields[text:sub(position, equals - 1)] = text:sub(equals + 1, line_feed - 1)
    position = line_feed + 1
  end
  return fields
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

local cases = {
  {"every byte value in order", every_byte(), {}},
  {"every byte value after a line", "a=1\n" .. every_byte(), {a = "1"}},
  {"no line feed in 4096 bytes", string.rep("k=v;", 1024), {}},
  {"only zero bytes", string.rep("\0", 4096), {}},
  {"a zero byte first", "\0a=1\n", {}},
  {"64 KiB of lines", lines_of_64_kib(), model(lines_of_64_kib())},
  {"64 KiB of random bytes", noise(65536, 7), model(noise(65536, 7))},
  {"64 KiB of separators", noise(65536, 11, separators), model(noise(65536, 11, separators))},
}
for seed = 1, 24 do
  local length = ({3, 17, 200, 1500, 4095, 4096, 4097, 9000})[seed % 8 + 1]
  local reply = noise(length, seed * 7919, separators)
  cases[#cases + 1] = {string.format("%d bytes of separators, seed %d", length, seed), reply, model(reply)}
end

describe("a hostile reply", function()
  after_each(function()
    os.remove(reply_file)
    helper.assert_nothing_left()
  end)

  it("is modelled right by this spec", function()
    assert.are.same({a = "b=c", [""] = "x", ["q\nr"] = "s"}, model("a=b=c\n=x\nq\nr=s\nt=u"))
  end)

  for _, case in ipairs(cases) do
    local name, reply, expected = case[1], case[2], case[3]
    it("gives whole lines only: " .. name, function()
      local file = assert(io.open(reply_file, "wb"))
      file:write(reply)
      file:close()
      local daemon = helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", "@" .. reply_file)
      local _, count, result = helper.timed(supstat.status, "wlan0")
      assert.are.equal(1, count)
      assert.are.same(expected, result)
      assert.are.equal(1, helper.stop_daemon(daemon))
    end)
  end
end)
