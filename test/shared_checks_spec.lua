-- The checks of cases.shared_checks, which the plain runner runs too.
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"

local env = {
  start_reporting = function(path)
    local daemon = helper.start_daemon(path, "--report")
    return function() return helper.stop_daemon(daemon) end
  end,
  wpa_cli = function(ifname) return (helper.run("wpa_cli -i " .. ifname .. " status")) end,
}

describe("the shared checks against the stand-in daemon", function()
  after_each(helper.assert_nothing_left)
  for _, shared in ipairs(cases.shared_checks) do
    if shared[2] == "stand-in" then
      it(shared[1], function() shared[3](supstat, env) end)
    end
  end
end)

describe("#real_peers the shared checks against wpa_supplicant", function()
  after_each(function() assert.are.same({}, helper.tmp_entries(), "files left under /tmp") end)
  for _, shared in ipairs(cases.shared_checks) do
    if shared[2] == "real peers" then
      it(shared[1], function() shared[3](supstat, env, os.getenv("SUPSTAT_PEER_IFNAME")) end)
    end
  end
end)
