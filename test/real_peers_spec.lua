-- status() against the real wpa_supplicant, authenticated with EAP-TLS to a
-- real hostapd over veth (test/peers/with-real-peers sets them up).
local helper = require "spec_helper"
local peers = require "real_peers"
local supstat = require "supstat"
local unistd = require "posix.unistd"
local fcntl = require "posix.fcntl"
local signal = require "posix.signal"
local socket = require "posix.sys.socket"
local stat = require "posix.sys.stat"
local dirent = require "posix.dirent"
local errno = require "posix.errno"

local function count(fields)
  local n = 0
  for _ in pairs(fields) do n = n + 1 end
  return n
end

local function nothing_left()
  assert.are.same({}, helper.tmp_entries(), "files left under /tmp")
end

-- A fresh process that calls status(ifname) once. Returns the fields it
-- got, the second the call started in, the second it ended in, and how
-- long it took. `prefix` goes before the interpreter (unshare, setpriv...).
local function call_in_fresh_process(prefix, ifname)
  local script = table.concat({
    "package.cpath = '" .. helper.build_dir .. "/?.so;' .. package.cpath",
    "local supstat, ptime = require 'supstat', require 'posix.time'",
    "local function now() local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)",
    "  return t.tv_sec + t.tv_nsec * 1e-9 end",
    "local started, start = os.time(), now()",
    "local fields, message = supstat.status('" .. ifname .. "')",
    "io.write(started, ' ', os.time(), ' ', now() - start, '\\n')",
    "if not fields then io.write('failed=', message, '\\n') os.exit(0) end",
    "for k, v in pairs(fields) do io.write(k, '=', v, '\\n') end",
  }, " ")
  local output = peers.run(prefix .. " '" .. helper.lua .. "' -e \"" .. script .. "\"")
  local started, ended, took, rest = output:match("^(%d+) (%d+) (%S+)\n(.*)$")
  assert(started, "the fresh process printed: " .. output)
  return peers.fields_of(rest), tonumber(started), tonumber(ended), tonumber(took)
end

describe("#real_peers against wpa_supplicant", function()
  local ifname = peers.ifname
  local reference

  before_each(function()
    reference = peers.wpa_cli_status(ifname, peers.daemon_dir)
    assert.are.equal("COMPLETED", reference.wpa_state)
  end)
  after_each(nothing_left)

  it("returns exactly the fields wpa_cli prints", function()
    local fields = supstat.status(ifname)
    assert.are.same(reference, fields)
    assert.are.equal("AUTHENTICATED", fields["Supplicant PAE state"])
    assert.are.equal("SUCCESS", fields["EAP state"])
    assert.are.equal("13 (EAP-TLS)", fields.selectedMethod)
    assert.is_true(count(fields) >= 15)
  end)

  it("reaches a daemon whose control directory is DIR-IFNAME", function()
    local ctrl_dir = peers.daemon_dir .. "-sup1"
    local daemon = peers.start_supplicant("sup1", ctrl_dir)
    finally(function() peers.stop(daemon) end)
    assert.is_nil(stat.lstat(peers.daemon_dir .. "/sup1"))
    local fields = supstat.status("sup1")
    assert.are.same(peers.wpa_cli_status("sup1", ctrl_dir), fields)
    assert.are.equal("COMPLETED", fields.wpa_state)
  end)

  -- A connected datagram socket takes datagrams from its peer only: a third
  -- process aiming at the client path while the daemon is held stopped is
  -- refused, and once the daemon runs again its reply is what comes back.
  it("refuses a third process's datagrams during the wait", function()
    local from, into = assert(unistd.pipe())
    local attacker = helper.fork(function()
      unistd.close(from)
      local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
      local refused, accepted, other, woke = 0, 0, 0, false
      local give_up = helper.now() + 1.5
      local seen = true
      -- Until the call is over: the daemon woken and no client path left.
      while helper.now() < give_up and (seen or not woke) do
        seen = false
        for _, name in ipairs(dirent.dir("/tmp") or {}) do
          if name:match("^wpa_ctrl_") then
            seen = true
            local sent, _, code = socket.sendto(fd, "wpa_state=HACKED\nssid=HACKED\n",
              {family = socket.AF_UNIX, path = "/tmp/" .. name})
            if sent then accepted = accepted + 1
            elseif code == errno.EPERM then refused = refused + 1
            else other = other + 1 end
          end
        end
        if refused >= 20 and not woke then
          signal.kill(peers.pid, signal.SIGCONT)
          woke = true
        end
      end
      signal.kill(peers.pid, signal.SIGCONT)
      unistd.write(into, string.format("%d %d %d", refused, accepted, other))
      return 0
    end)
    unistd.close(into)
    signal.kill(peers.pid, signal.SIGSTOP)
    local took, _, fields = helper.timed(supstat.status, ifname)
    local report = unistd.read(from, 64)
    unistd.close(from)
    assert.are.equal(0, helper.wait_child(attacker))
    local refused, accepted = report:match("^(%d+) (%d+) %d+$")
    assert.are.equal("0", accepted)
    assert.is_true(tonumber(refused) >= 20, "refused " .. refused)
    assert.are.same(reference, fields)
    for name, value in pairs(fields) do
      assert.is_nil((name .. value):find("HACKED"))
    end
    assert.is_true(took < 1.0)
  end)

  describe("examples/watch.lua", function()
    local function watch(name, polls)
      local output = peers.run(string.format("LUA_CPATH='%s/?.so' '%s' '%s/examples/watch.lua' %s %d",
        helper.build_dir, helper.lua, os.getenv("SUPSTAT_SOURCE_DIR"), name, polls))
      return output
    end
    local stamp = "%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d "

    it("prints the state once while it stays the same", function()
      assert.matches("^" .. stamp .. ifname .. " wpa_state=COMPLETED\n$", watch(ifname, 2))
    end)

    it("prints each failed poll", function()
      local failure = stamp .. "absent0 failed: " .. helper.failure .. "\n"
      assert.matches("^" .. failure .. failure .. "$", watch("absent0", 2))
    end)
  end)

  describe("with a file planted at the client path", function()
    local lua_pid_namespace = "unshare --pid --fork"

    -- Unsigned 32-bit exclusive or, with arithmetic only (Lua 5.1 has no
    -- bit operators).
    local function xor32(a, b)
      local result, bit = 0, 1
      for _ = 1, 32 do
        local x, y = a % 2, b % 2
        if x ~= y then result = result + bit end
        a, b, bit = (a - x) / 2, (b - y) / 2, bit * 2
      end
      return result
    end

    -- The first path that a fresh process of pid 1 draws in second `t`: the
    -- C library's unseeded generator draws 1804289383 first.
    local function predicted_path(t)
      local number = xor32((t + 1804289383) % 2^32, 0x9e3779b1)
      if number >= 2^31 then number = number - 2^32 end
      return string.format("/tmp/wpa_ctrl_%d", number)
    end

    it("is predicted right by this test", function()
      local daemon = helper.start_daemon(peers.daemon_dir .. "/report0", "--report")
      finally(function() helper.stop_daemon(daemon) end)
      for _ = 1, 5 do
        local fields, started, ended = call_in_fresh_process(lua_pid_namespace, "report0")
        if started == ended then
          assert.are.equal(predicted_path(started), fields.client_path)
          return
        end
      end
      error("no call stayed within one second")
    end)

    local victim = "/tmp/victim"
    local plants = {
      {"a symlink to a file", function(path) assert(unistd.link(victim, path, true)) end},
      {"a dangling symlink", function(path) assert(unistd.link("/tmp/absent", path, true)) end},
      {"a regular file", function(path) assert(io.open(path, "w")):close() end},
    }
    for _, case in ipairs(plants) do
      it("neither follows nor removes " .. case[1] .. ", and still succeeds", function()
        for _ = 1, 5 do
          local file = assert(io.open(victim, "w"))
          file:write("keep")
          file:close()
          assert(stat.chmod(victim, 384))
          local planted = {}
          local now = os.time()
          for t = now, now + 2 do
            planted[t] = predicted_path(t)
            case[2](planted[t])
          end
          local fields, started, ended = call_in_fresh_process(lua_pid_namespace, ifname)

          assert.are.same(reference, fields)
          for _, path in pairs(planted) do
            local before = stat.lstat(path)
            assert.is_truthy(before, path .. " was removed")
            assert.are.equal(0, before.st_uid)
            assert(os.remove(path))
          end
          local kept = stat.stat(victim)
          assert.are.same({0, 0, 384}, {kept.st_uid, kept.st_gid, kept.st_mode % 4096})
          assert.are.equal("keep", assert(io.open(victim)):read("*a"))
          assert(os.remove(victim))
          assert.is_nil(stat.lstat("/tmp/absent"))
          if started == ended and planted[started] then return end
        end
        error("the call never fell into a second whose path was planted")
      end)
    end
  end)

  for _, case in ipairs({{32, 200}, {256, 8}}) do
    local callers, calls = case[1], case[2]
    it(string.format("answers %d processes making %d calls each at once", callers, calls), function()
      local start = helper.now()
      local reports = helper.at_once(callers, function()
        local missed, longest = 0, 0
        for _ = 1, calls do
          local took, _, fields = helper.timed(supstat.status, ifname)
          if took > longest then longest = took end
          local same = type(fields) == "table" and count(fields) == count(reference)
          for name, value in pairs(reference) do
            same = same and fields[name] == value
          end
          if not same then missed = missed + 1 end
        end
        return string.format("%d %.6f", missed, longest)
      end)
      local missed, longest = 0, 0
      for _, report in ipairs(reports) do
        local m, l = report:match("^(%d+) ([%d.]+)$")
        missed, longest = missed + tonumber(m), math.max(longest, tonumber(l))
      end
      local figures = string.format("%d calls, %d missed, longest %.1f ms, all in %.2f s",
        callers * calls, missed, longest * 1000, helper.now() - start)
      print("\nunder load: " .. figures)
      assert.are.equal(0, missed, figures)
    end)
  end

  describe("run as uid 101 in a directory of its own", function()
    local ctrl_dir = peers.daemon_dir .. "-sup2"
    local daemon
    local umask

    setup(function()
      daemon = peers.start_supplicant("sup2", ctrl_dir, true)
      umask = stat.umask(tonumber("077", 8))
    end)
    teardown(function()
      stat.umask(umask)
      peers.stop(daemon)
    end)

    it("answers a root caller with umask 077", function()
      local fields = supstat.status("sup2")
      assert.are.same(peers.wpa_cli_status("sup2", ctrl_dir, true), fields)
      assert.are.equal("COMPLETED", fields.wpa_state)
    end)

    -- The same caller without the right to give files away: the client file
    -- stays root's with mode 0700, and the daemon cannot answer it.
    it("cannot answer once the client file is not given to 101", function()
      local fields, _, _, took = call_in_fresh_process(
        "setpriv --inh-caps=-chown --bounding-set=-chown", "sup2")
      assert.are.same({}, fields)
      assert.is_true(took >= 0.9 and took <= 1.6, "took " .. took)
    end)

    it("leaves its own client, which keeps the file, waiting", function()
      local output, status = peers.run("timeout -s KILL 2 wpa_cli -p " .. ctrl_dir .. " -i sup2 status")
      -- Killed, it leaves its client socket file behind.
      for _, name in ipairs(helper.tmp_entries()) do os.remove("/tmp/" .. name) end
      assert.are.equal(137, status)
      assert.is_nil(output:find("wpa_state="))
    end)
  end)

  describe("when the daemon stops", function()
    local ctrl_dir = peers.daemon_dir .. "-sup3"
    local daemon

    setup(function() daemon = peers.start_supplicant("sup3", ctrl_dir) end)
    teardown(function() peers.stop(daemon) end)

    it("gives the empty table within 1.6 s once stopped with a full queue", function()
      signal.kill(daemon.pid, signal.SIGSTOP)
      local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
      assert(socket.connect(fd, {family = socket.AF_UNIX, path = ctrl_dir .. "/sup3"}))
      assert(fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.O_NONBLOCK))
      local queued = 0
      while queued < 100000 and socket.send(fd, "PING") do queued = queued + 1 end
      assert.is_true(queued < 100000, "the daemon's queue never filled")

      local took, n, fields = helper.timed(supstat.status, "sup3")
      unistd.close(fd)
      signal.kill(daemon.pid, signal.SIGCONT)
      assert.are.equal(1, n)
      assert.are.same({}, fields)
      assert.is_true(took >= 0.9 and took <= 1.6, "took " .. took)

      local answered
      for _ = 1, 20 do
        answered = supstat.status("sup3")
        if answered.wpa_state then break end
      end
      assert.are.equal("COMPLETED", answered.wpa_state)
    end)

    it("gives nil and the message once killed", function()
      peers.stop(daemon, signal.SIGKILL)
      assert.is_truthy(stat.lstat(ctrl_dir .. "/sup3"), "the killed daemon's socket is gone")
      local took, n, fields, message = helper.timed(supstat.status, "sup3")
      assert.are.equal(2, n)
      assert.is_nil(fields)
      assert.are.equal(helper.failure, message)
      assert.is_true(took < 0.5)
    end)
  end)
end)
