-- supstat.interfaces(): the interfaces that have a daemon, from the
-- daemons' control directories, against stand-ins and what is not one.
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"
local socket = require "posix.sys.socket"
local unistd = require "posix.unistd"
local stat = require "posix.sys.stat"

describe("interfaces()", function()
  after_each(helper.assert_nothing_left)

  -- A socket file that nobody listens on any more: bound, then closed.
  local function stale(path)
    local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
    assert(socket.bind(fd, {family = socket.AF_UNIX, path = path}))
    unistd.close(fd)
  end

  it("gives empty arrays where no daemon's directory exists", function()
    assert.are.same({wpa_supplicant = {}, hostapd = {}}, supstat.interfaces())
  end)

  it("lists the interfaces a daemon listens on, sorted, of both path forms, and nothing else", function()
    for _, path in ipairs({
      cases.DAEMON_DIR .. "/wlan1", cases.DAEMON_DIR .. "/wlan0", cases.DAEMON_DIR .. "-wlan2/wlan2",
      cases.HOSTAPD_DIR .. "/ap1", cases.HOSTAPD_DIR .. "/ap0",
      -- hostapd -g DIR/global: the daemon's, no interface's.
      cases.HOSTAPD_DIR .. "/global",
      -- Names no interface can have.
      cases.DAEMON_DIR .. "/sixteen-bytes-01", cases.HOSTAPD_DIR .. "/wl an0",
    }) do
      helper.start_daemon(path)
    end
    stale(cases.DAEMON_DIR .. "/stale0")
    stale(cases.HOSTAPD_DIR .. "/stale1")
    local file = assert(io.open(cases.DAEMON_DIR .. "/file0", "w"))
    file:close()
    assert(stat.mkdir(cases.DAEMON_DIR .. "/dir0"))
    assert(stat.mkdir(cases.DAEMON_DIR .. "-empty0"))
    local took, _, found = helper.timed(supstat.interfaces)
    assert.are.same({wpa_supplicant = {"wlan0", "wlan1", "wlan2"}, hostapd = {"ap0", "ap1"}}, found)
    assert.is_true(took < 0.01 * cases.LIMIT, "took " .. took .. " s")
    os.remove(cases.DAEMON_DIR .. "/stale0")
    os.remove(cases.HOSTAPD_DIR .. "/stale1")
    os.remove(cases.DAEMON_DIR .. "/file0")
    os.remove(cases.DAEMON_DIR .. "/dir0")
    os.remove(cases.DAEMON_DIR .. "-empty0")
  end)

  it("sends nothing and leaves no file and no descriptor", function()
    local daemon = helper.start_daemon(cases.DAEMON_DIR .. "/wlan0", "--report")
    local descriptors = helper.open_descriptors()
    for _ = 1, 100 do assert.are.same({"wlan0"}, supstat.interfaces().wpa_supplicant) end
    assert.are.equal(descriptors, helper.open_descriptors())
    assert.are.equal(0, helper.stop_daemon(daemon))
  end)
end)
