local helper = require "spec_helper"
local cases = require "cases"

-- A memory error raised inside status() unwinds past the module's frames.
-- Every such error must come before the socket exists or after it is
-- released, so that nothing outlives the call.
describe("memory errors #binding", function()
  after_each(helper.assert_nothing_left)

  -- Runs calls_under_memory_errors.lua for status() or queries; returns
  -- how many calls a memory error ended and the text of the call that got
  -- through.
  local function calls_under_memory_errors(how)
    local run = assert(io.popen(string.format(
      "'%s/lua_with_allocation_limit' calls_under_memory_errors.lua '%s' wlan0 %s",
      helper.build_dir, helper.build_dir, how)))
    local output = run:read("*a")
    assert.is_true(run:close(), output)
    local errors, outcome = output:match("^memory_errors=(%d+)\n(.*)$")
    assert.is_truthy(errors, output)
    return tonumber(errors), outcome
  end

  -- A query's userdata owns its socket and file: whatever raises, the
  -- collector releases them.
  for _, how in ipairs({"status", "query"}) do
    it("leave no socket and no file behind, whichever allocation fails: " .. how, function()
      local reply, fields = cases.numbered_fields(40)
      helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", helper.reply_file(reply))
      local errors, outcome = calls_under_memory_errors(how)
      -- Each field's key and value are new strings: the decoding alone
      -- fails 80 times before a call gets through.
      assert.is_true(errors > 80, outcome)
      for key, value in pairs(fields) do
        assert.is_truthy(("\n" .. outcome):find("\n" .. key .. "=" .. value .. "\n", 1, true), key)
      end
    end)

    -- The message is the module's own string, made when it was loaded
    -- (supstat.daemons holds it): such a call may need no allocation at
    -- all, and whatever fails on the way, it ends as without one.
    it("end a call that cannot reach a daemon in the same way: " .. how, function()
      local errors, outcome = calls_under_memory_errors(how)
      assert.is_true(errors >= 0)
      assert.are.equal("message=" .. helper.failure .. "\n", outcome)
    end)
  end

  -- A station list's tables are made while the query object holds the
  -- socket.
  for _, how in ipairs({"ap_stations", "query:ap_stations"}) do
    it("leave no socket and no file behind, whichever allocation fails: " .. how, function()
      helper.start_daemon(cases.HOSTAPD_DIR .. "/wlan0", "--stations", "3")
      local errors, outcome = calls_under_memory_errors(how)
      assert.is_true(errors > 12, outcome)
      for i = 0, 2 do
        local address, fields = cases.station(i)
        for name, value in pairs(fields) do
          assert.is_truthy(("\n" .. outcome):find("\n" .. address .. "." .. name .. "=" .. value .. "\n", 1, true),
            address .. " " .. name)
        end
      end
    end)
  end
end)
