-- supstat.interfaces(): the interfaces that have a daemon, from the
-- daemons' control directories, against stand-ins and what is not one.
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"
local socket = require "posix.sys.socket"
local unistd = require "posix.unistd"
local stat = require "posix.sys.stat"

describe("interfaces() #interfaces #names", function()
  after_each(helper.assert_nothing_left)

  -- A socket file that nobody listens on any more: bound, then closed.
  local function stale(path)
    local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
    assert(socket.bind(fd, {family = socket.AF_UNIX, path = path}))
    unistd.close(fd)
  end

  -- What interfaces() gives: `found`'s names, and an empty array for
  -- every other daemon.
  local function listed(found)
    local all = {}
    for _, daemon in ipairs(cases.daemons) do all[daemon.name] = found[daemon.name] or {} end
    return all
  end

  it("gives empty arrays where no daemon's directory exists", function()
    assert.are.same(listed({}), supstat.interfaces())
  end)

  it("lists the interfaces a daemon listens on, sorted, of both path forms, and nothing else", function()
    for _, path in ipairs({
      cases.DAEMON_DIR .. "/wlan1", cases.DAEMON_DIR .. "/wlan0", cases.DAEMON_DIR .. "-wlan2/wlan2",
      cases.HOSTAPD_DIR .. "/ap1", cases.HOSTAPD_DIR .. "/ap0",
      -- hostapd -g DIR/global: the daemon's, no interface's; and
      -- wpa_supplicant's P2P Device beside its radio's interface.
      cases.HOSTAPD_DIR .. "/global", cases.DAEMON_DIR .. "/p2p-dev-wlan0",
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
    assert.are.same(listed({wpa_supplicant = {"wlan0", "wlan1", "wlan2"}, hostapd = {"ap0", "ap1"}}), found)
    assert.is_true(took < 0.01 * cases.LIMIT, "took " .. took .. " s")
    os.remove(cases.DAEMON_DIR .. "/stale0")
    os.remove(cases.HOSTAPD_DIR .. "/stale1")
    os.remove(cases.DAEMON_DIR .. "/file0")
    os.remove(cases.DAEMON_DIR .. "/dir0")
    os.remove(cases.DAEMON_DIR .. "-empty0")
  end)

  -- interfaces() in a fresh interpreter run as nobody (without root's
  -- groups): the lists, and the notes as "DAEMON denied=PATH group=GID" and
  -- "DAEMON cut" lines, sorted.
  local function as_nobody()
    return helper.run_lua({
      "local found, notes = require('supstat').interfaces()",
      "local lines = {}",
      "for daemon, names in pairs(found) do",
      "  if names[1] or (notes or {})[daemon] then lines[#lines + 1] = daemon .. ': ' .. table.concat(names, ' ') end",
      "end",
      "for daemon, note in pairs(notes or {}) do",
      "  if note.denied then",
      "    lines[#lines + 1] = daemon .. ' denied=' .. note.denied .. ' group=' .. tostring(note.group)",
      "  end",
      "  if note.cut then lines[#lines + 1] = daemon .. ' cut' end",
      "end",
      "table.sort(lines) io.write(table.concat(lines, '\\n'), '\\n')",
    }, "setpriv --reuid=nobody --regid=nogroup --clear-groups")
  end

  -- Each row: the modes to set (path, octal mode, group) on top of live
  -- daemons at DIR/wlan0, DIR-wlan1/wlan1 and HOSTAPD_DIR/ap0, all open to
  -- anyone, and what nobody is told.
  local group = 4242
  for _, case in ipairs({
    {"sees every daemon open to it, with nothing to tell", {},
      "hostapd: ap0\nwpa_supplicant: wlan0 wlan1\n"},
    {"is told of a directory it may not read, and its group",
      {{cases.DAEMON_DIR, "0770", group}},
      "hostapd: ap0\nwpa_supplicant denied=" .. cases.DAEMON_DIR .. " group=" .. group .. "\nwpa_supplicant: wlan1\n"},
    {"is told of a socket it may not write to, and its group",
      {{cases.HOSTAPD_DIR .. "/ap0", "0660", group}},
      "hostapd denied=" .. cases.HOSTAPD_DIR .. "/ap0 group=" .. group .. "\nhostapd: \nwpa_supplicant: wlan0 wlan1\n"},
    {"is told of an interface's directory it may not search",
      {{cases.DAEMON_DIR .. "-wlan1", "0770", group}},
      "hostapd: ap0\nwpa_supplicant denied=" .. cases.DAEMON_DIR .. "-wlan1 group=" .. group ..
        "\nwpa_supplicant: wlan0\n"},
  }) do
    it("as a user without the daemons' group " .. case[1], function()
      local paths = {cases.DAEMON_DIR .. "/wlan0", cases.DAEMON_DIR .. "-wlan1/wlan1", cases.HOSTAPD_DIR .. "/ap0"}
      for _, path in ipairs(paths) do helper.start_daemon(path) end
      for _, path in ipairs(paths) do
        assert(stat.chmod(path, tonumber("666", 8)))
        assert(stat.chmod(path:match("^(.*)/"), tonumber("755", 8)))
      end
      for _, change in ipairs(case[2]) do
        assert(unistd.chown(change[1], 0, change[3]))
        assert(stat.chmod(change[1], tonumber(change[2], 8)))
      end
      assert.are.equal(case[3], as_nobody())
      -- Root is told nothing and sees them all.
      local found, notes = supstat.interfaces()
      assert.are.same(listed({wpa_supplicant = {"wlan0", "wlan1"}, hostapd = {"ap0"}}), found)
      assert.is_nil(notes)
    end)
  end

  -- Sockets bound in this process: live until closed.
  local function bound(paths)
    local fds = {}
    for i, path in ipairs(paths) do
      fds[i] = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
      assert(socket.bind(fds[i], {family = socket.AF_UNIX, path = path}))
    end
    return function()
      for i, fd in ipairs(fds) do
        unistd.close(fd)
        os.remove(paths[i])
      end
    end
  end

  for _, case in ipairs({{254, false}, {400, true}}) do
    local count, cut = case[1], case[2]
    it(string.format("lists the first 256 names in order of %d live sockets and 2 daemons, %s", count + 2,
        cut and "and says the list was cut" or "whole"), function()
      helper.start_daemon(cases.DAEMON_DIR .. "/wlan0")
      helper.start_daemon(cases.DAEMON_DIR .. "/b0")
      local paths, expected = {}, {"b0"}
      -- Made in an order of their own, so that the directory's is no help.
      for i = count, 1, -1 do paths[#paths + 1] = string.format("%s/n%04d", cases.DAEMON_DIR, i) end
      local close = bound(paths)
      for i = 1, math.min(count, 255) do expected[#expected + 1] = string.format("n%04d", i) end
      if not cut then expected[#expected + 1] = "wlan0" end
      local found, notes = supstat.interfaces()
      close()
      assert.are.same(expected, found.wpa_supplicant)
      if cut then
        assert.are.same({wpa_supplicant = {cut = true}}, notes)
      else
        assert.is_nil(notes)
      end
    end)
  end

  -- link(): the kernel's word, in a network namespace of its own with a
  -- veth pair, a0 and b0, as each row's `ip` commands leave it.
  for _, case in ipairs({
    {"an interface that is down", "", "down", "nil"},
    {"an interface up whose peer is down: no carrier", "ip link set a0 up", "lowerlayerdown", "false"},
    {"an interface up with its peer up", "ip link set a0 up && ip link set b0 up", "up", "true"},
    {"a name no interface has", "", "nil no such interface", "nil", "absent0"},
  }) do
    it("link() tells " .. case[1], function()
      local script = "package.cpath = '" .. helper.build_dir .. "/?.so;' .. package.cpath " ..
        "local t, m = require('supstat').link('" .. (case[5] or "a0") .. "') " ..
        "io.write(t and t.operstate or 'nil ' .. m, ' ', tostring(t and t.carrier))"
      local command = "ip link add a0 type veth peer name b0" .. (case[2] ~= "" and " && " .. case[2] or "") ..
        " && sleep 0.2 && '" .. helper.lua .. "' -e \"" .. script .. "\""
      -- sysfs shows the interfaces of the namespace that mounts it.
      command = "mount -n -t sysfs sysfs /sys && " .. command
      local output, status = helper.run("unshare --net --mount --propagation private sh -c '" ..
        command:gsub("'", "'\\''") .. "'")
      assert.are.equal(0, status, output)
      assert.are.equal(case[3] .. " " .. case[4], output)
    end)
  end

  -- An interface that comes and goes (a P2P group's, a USB radio's):
  -- each reading is one moment's, or none. Before, some 4 in 300,000 gave
  -- "up" with no carrier, the carrier read after the interface went.
  it("link() of an interface made and removed again and again gives one moment's pair, or none #capacity",
      function()
    local calls = 300000
    local script = "package.cpath = '" .. helper.build_dir .. "/?.so;' .. package.cpath " ..
      "local supstat = require('supstat') local bad, read = 0, 0 " ..
      "for _ = 1, " .. calls .. " do local t, m = supstat.link('a0') " ..
      "if t then read = read + 1 if t.operstate == 'up' and t.carrier ~= true then bad = bad + 1 end " ..
      "elseif m ~= 'no such interface' then bad = bad + 1 end end " ..
      "io.write(bad, ' ', read)"
    local command = "mount -n -t sysfs sysfs /sys && " ..
      "(while :; do ip link add a0 type veth peer name b0 2> /dev/null && ip link set a0 up && " ..
      "ip link set b0 up; ip link del a0 2> /dev/null; done) & churn=$! && '" .. helper.lua .. "' -e \"" ..
      script .. "\"; kill $churn"
    local output, status = helper.run("unshare --net --mount --propagation private sh -c '" ..
      command:gsub("'", "'\\''") .. "'")
    assert.are.equal(0, status, output)
    local bad, read = output:match("^(%d+) (%d+)$")
    assert.is_truthy(bad, output)
    print(string.format("\nlink() beside a veth made and removed: %s of %d calls read it", read, calls))
    assert.are.equal("0", bad, output)
  end)

  it("sends nothing and leaves no file and no descriptor", function()
    local daemon = helper.start_daemon(cases.DAEMON_DIR .. "/wlan0", "--report")
    local descriptors = helper.open_descriptors()
    for _ = 1, 100 do assert.are.same({"wlan0"}, supstat.interfaces().wpa_supplicant) end
    assert.are.equal(descriptors, helper.open_descriptors())
    assert.are.equal(0, helper.stop_daemon(daemon))
  end)
end)
