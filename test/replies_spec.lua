-- The reply decoding's memory: what a table costs. Each row of
-- cases.replies, through status() and a query, is a check of
-- behaviours.lua.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"

describe("a reply #decoding", function()
  after_each(helper.assert_nothing_left)

  -- What a table of `reply`'s fields holds in memory, in bytes. LuaJIT's
  -- compiler is off meanwhile: a trace it records is heap of its own, not
  -- the table's.
  local function table_bytes(reply)
    local daemon = helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", helper.reply_file(reply))
    if jit then jit.off() jit.flush() end
    collectgarbage()
    collectgarbage("stop")
    local before = collectgarbage("count")
    local result = supstat.status("wlan0")
    local bytes = (collectgarbage("count") - before) * 1024
    collectgarbage("restart")
    if jit then jit.on() end
    helper.stop_daemon(daemon)
    return bytes, result
  end

  it("of line feeds alone makes a table with no room for fields", function()
    local one_field = table_bytes("k=v\n")
    local bytes, result = table_bytes(string.rep("\n", cases.REPLY_LIMIT))
    assert.are.same({}, result)
    assert.is_true(bytes <= one_field, string.format("%.0f bytes against %.0f for one field", bytes, one_field))
  end)
end)
