-- The reply decoding, through the whole call: each row of cases.replies
-- sent by the stand-in daemon.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"

describe("a reply", function()
  after_each(helper.assert_nothing_left)

  for _, case in ipairs(cases.replies) do
    local name, reply, expected = case[1], case[2], case[3]
    it("gives its whole name=value lines as strings: " .. name, function()
      local daemon = helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", helper.reply_file(reply))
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
