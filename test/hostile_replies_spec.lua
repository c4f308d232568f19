-- Replies no daemon should send: binary bytes, no line feeds, zero bytes,
-- datagrams far over the 4096 bytes that are read. Only whole name=value
-- lines from the first 4096 bytes (up to a zero byte) may come back.
local helper = require "spec_helper"
local supstat = require "supstat"

local cases = require "cases"
local reply_file = "/run/hostile-reply"

describe("a hostile reply", function()
  after_each(function()
    os.remove(reply_file)
    helper.assert_nothing_left()
  end)

  it("is modelled right by this spec", function()
    assert.are.same({a = "b=c", [""] = "x", ["q\nr"] = "s"}, cases.model("a=b=c\n=x\nq\nr=s\nt=u"))
  end)

  for _, case in ipairs(cases.hostile) do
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
