local helper = require "spec_helper"
local supstat = require "supstat"

local cases = require("cases").decoding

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
