-- Every check of behaviours.lua, which the plain runner runs too.
local helper = require "spec_helper"
local checks = require "behaviours"

local env = checks.environment({
  now = helper.now,
  queued = helper.queued,
  resolution = 0,
  wait_query = function(q)
    local fields, message = helper.wait_query(q)
    return fields, message
  end,
  tmp_entries = helper.tmp_entries,
  open_descriptors = helper.open_descriptors,
  lua = helper.lua,
  emulator = "",
})

describe("the shared checks against the stand-in daemon", function()
  after_each(helper.assert_nothing_left)
  for _, shared in ipairs(checks) do
    if shared[2] == "stand-in" then
      it(shared[1], function() shared[3](env) end)
    end
  end
end)

describe("#real_peers the shared checks against wpa_supplicant", function()
  after_each(function() assert.are.same({}, helper.tmp_entries(), "files left under /tmp") end)
  for _, shared in ipairs(checks) do
    if shared[2] == "real peers" then
      it(shared[1], function() shared[3](env) end)
    end
  end
end)
