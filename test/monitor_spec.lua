-- The monitor object against the real daemons: a wpa_supplicant of its own
-- on sup1, authenticated by the fixture's hostapd on auth1.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"
local signal = require "posix.signal"

describe("#real_peers a monitor", function()
  local peers = require "real_peers"
  local daemon

  before_each(function()
    daemon = peers.start_supplicant("sup1", cases.DAEMON_DIR)
  end)
  after_each(function()
    peers.stop(daemon)
    assert.are.same({}, helper.tmp_entries(), "files left under /tmp")
  end)

  -- Reads events for up to `seconds`, until one whose text begins with
  -- `prefix`; returns every event read, as "LEVEL TEXT" lines, and the
  -- seconds until the one found (nil if none was).
  local function until_event(m, prefix, seconds)
    local seen, start = {}, helper.now()
    while helper.now() - start < seconds do
      local text, level = m:wait(seconds - (helper.now() - start))
      if text then
        seen[#seen + 1] = tostring(level) .. " " .. text
        if text:sub(1, #prefix) == prefix then return seen, helper.now() - start end
      end
    end
    return seen, nil
  end

  local function reauthenticate()
    assert.is_truthy(helper.run("wpa_cli -i sup1 reauthenticate"):match("OK"))
  end

  it("hears the EAP exchange of a reauthentication on both sides, at once", function()
    local m = assert(supstat.monitor("sup1"))
    local ap = assert(supstat.ap_monitor("auth1"))
    finally(function() m:close() ap:close() end)
    local address = helper.run("ip -o link show sup1"):match("link/ether (%S+)")
    reauthenticate()
    local seen, took = until_event(m, "CTRL-EVENT-EAP-SUCCESS", 5)
    assert.is_truthy(took, table.concat(seen, "\n"))
    assert.matches("^3 CTRL%-EVENT%-EAP%-STARTED", seen[1])
    assert.is_true(took < cases.LIMIT, "took " .. took .. " s")
    local ap_seen, ap_took = until_event(ap, "CTRL-EVENT-EAP-SUCCESS", 2)
    assert.is_truthy(ap_took, table.concat(ap_seen, "\n"))
    assert.are.equal("3 CTRL-EVENT-EAP-SUCCESS " .. address, ap_seen[#ap_seen])
    m:close()
    ap:close()
    m:close()
    assert.are.same({nil, "closed"}, {m:read()})
  end)

  it("says MONITOR-DETACHED and MONITOR-ATTACHED around a daemon killed and started again, on one descriptor",
    function()
      local m = assert(supstat.monitor("sup1"))
      finally(function() m:close() end)
      local fd = m:fd()
      peers.stop(daemon, signal.SIGKILL)
      local seen, took = until_event(m, "MONITOR-DETACHED", 5)
      assert.is_truthy(took, table.concat(seen, "\n"))
      assert.is_true(took <= 3.1, "noticed after " .. took .. " s")
      os.remove(cases.DAEMON_DIR .. "/sup1")
      daemon = peers.start_supplicant("sup1", cases.DAEMON_DIR)
      seen, took = until_event(m, "MONITOR-ATTACHED", 5)
      assert.is_truthy(took, table.concat(seen, "\n"))
      assert.are.equal(fd, m:fd())
      reauthenticate()
      seen = until_event(m, "CTRL-EVENT-EAP-SUCCESS", 5)
      assert.matches("^3 CTRL%-EVENT%-EAP%-SUCCESS", seen[#seen])
      m:close()
    end)

  it("hears CTRL-EVENT-TERMINATING, then MONITOR-DETACHED, after wpa_cli terminate", function()
    local m = assert(supstat.monitor("sup1"))
    finally(function() m:close() end)
    assert.is_nil(m:read())
    helper.run("wpa_cli -i sup1 terminate")
    local seen = until_event(m, "MONITOR-DETACHED", 5)
    assert.are.equal("nil MONITOR-DETACHED", seen[#seen])
    assert.matches("^3 CTRL%-EVENT%-TERMINATING", seen[#seen - 1])
    m:close()
  end)

  it("gives nil and the message where there is no daemon to attach to", function()
    assert.are.same({nil, cases.FAILURE}, {supstat.monitor("sup9")})
    assert.are.same({nil, cases.HOSTAPD_FAILURE}, {supstat.ap_monitor("auth9")})
  end)
end)
