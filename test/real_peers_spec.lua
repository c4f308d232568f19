-- status() against the real wpa_supplicant, authenticated with EAP-TLS to a
-- real hostapd over veth (fixtures/with-real-peers sets them up).
local helper = require "spec_helper"
local cases = require "cases"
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

describe("#real_peers against wpa_supplicant", function()
  local ifname = peers.ifname
  local reference

  before_each(function()
    reference = peers.wpa_cli_status(ifname, peers.daemon_dir)
    assert.are.equal("COMPLETED", reference.wpa_state)
  end)
  after_each(nothing_left)

  it("returns exactly the fields wpa_cli prints through a query", function()
    assert.are.same(reference, helper.status_by_query(supstat, ifname))
  end)

  -- The daemon answers a client whose address the kernel chose, as it
  -- answers its own tool.
  it("answers through status() and a query when /tmp is read-only", function()
    assert(os.execute("mount -o remount,ro /tmp"))
    local ok, fields = pcall(supstat.status, ifname)
    local queried_ok, queried = pcall(helper.status_by_query, supstat, ifname)
    assert(os.execute("mount -o remount,rw /tmp"))
    assert.is_true(ok, tostring(fields))
    assert.is_true(queried_ok, tostring(queried))
    assert.are.same(reference, fields)
    assert.are.same(reference, queried)
  end)

  -- More networks than one reply holds: the daemon's own pages, as wpa_cli
  -- asks for them (list_networks LAST_ID=N), row for row.
  it("gives every one of 151 configured networks, as wpa_cli's pages list them", function()
    local ctrl_dir = peers.daemon_dir .. "-sup1"
    local daemon = peers.start_supplicant("sup1", ctrl_dir)
    finally(function() peers.stop(daemon) end)
    local cli = string.format("wpa_cli -p %s -i sup1 ", ctrl_dir)
    local script = {}
    for i = 1, 151 do
      script[#script + 1] = string.format("id=$(%s add_network | tail -n 1) && %s set_network \"$id\" ssid " ..
        "'\"network number %03d of many\"' > /dev/null || exit 1", cli, cli, i)
    end
    assert.are.equal(0, select(2, helper.run(table.concat(script, "\n"))))
    -- wpa_cli's rows, page after page.
    local expected, last = {}, nil
    repeat
      local output = helper.run(cli .. "list_networks" .. (last and " LAST_ID=" .. last or ""))
      local before = #expected
      for line in output:gmatch("[^\n]+") do
        local id, ssid, bssid, flags = line:match("^(%d+)\t([^\t]*)\t([^\t]*)\t?(.*)$")
        if id then
          expected[#expected + 1] = {id = id, ssid = ssid, bssid = bssid, flags = flags}
          last = id
        end
      end
    until #expected == before
    assert.is_true(#expected > 151, #expected .. " networks listed by wpa_cli")
    local rows, message = supstat.networks("sup1")
    assert.is_nil(message)
    assert.are.same(expected, rows)
    assert.are.same(expected, (helper.wait_query(assert(supstat.query("sup1", "networks")))))
  end)

  -- Killed, a daemon leaves its socket at DIR/IFNAME; started again in
  -- DIR-IFNAME it must still be found.
  it("reaches a daemon in DIR-IFNAME past the stale socket of a killed one at DIR/IFNAME", function()
    local killed = peers.start_supplicant("sup1", peers.daemon_dir)
    peers.stop(killed, signal.SIGKILL)
    assert.is_truthy(stat.lstat(peers.daemon_dir .. "/sup1"), "the killed daemon's socket is gone")
    local ctrl_dir = peers.daemon_dir .. "-sup1"
    local daemon = peers.start_supplicant("sup1", ctrl_dir)
    finally(function()
      peers.stop(daemon)
      os.remove(peers.daemon_dir .. "/sup1")
    end)
    local fields = supstat.status("sup1")
    assert.are.same(peers.wpa_cli_status("sup1", ctrl_dir), fields)
    assert.are.equal("COMPLETED", fields.wpa_state)
    assert.are.same(fields, helper.status_by_query(supstat, "sup1"))
  end)

  -- A daemon running as a user that is neither root nor 101 can write to
  -- the client file only once it is given that user.
  it("answers a daemon running as uid 4242", function()
    local ctrl_dir = peers.daemon_dir .. "-sup1"
    local daemon = peers.start_supplicant("sup1", ctrl_dir, 4242)
    finally(function() peers.stop(daemon) end)
    local umask = stat.umask(tonumber("077", 8))
    local fields = supstat.status("sup1")
    local queried = helper.status_by_query(supstat, "sup1")
    stat.umask(umask)
    assert.are.same(peers.wpa_cli_status("sup1", ctrl_dir, 4242), fields)
    assert.are.equal("COMPLETED", fields.wpa_state)
    assert.are.same(fields, queried)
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
    assert.is_true(took < cases.LIMIT)
  end)

  it("never returns what a process sending to each new client socket at once forged", function()
    -- Rounds of 300 calls until it has seen 150 client files while they
    -- existed (it did aim), which a busy machine lets it do less often.
    local calls, forged, same, accepted, seen = 0, 0, 0, 0, 0
    for _ = 1, 5 do
      local stop = helper.start_forger("wpa_state=COMPLETED\nip_address=6.6.6.6\n")
      for _ = 1, 300 do
        local fields = supstat.status(ifname)
        if fields.ip_address == "6.6.6.6" then forged = forged + 1 end
        if fields.address == reference.address and fields.wpa_state == "COMPLETED" then same = same + 1 end
      end
      local counts = stop()
      calls, accepted, seen = calls + 300, accepted + counts.accepted, seen + counts.seen
      if seen >= 150 then break end
    end
    assert.are.same({0, calls, 0}, {forged, same, accepted})
    assert.is_true(seen >= 150, "it saw " .. seen .. " in " .. calls .. " calls")
  end)

  describe("examples/watch.lua", function()
    local function watch(name, polls)
      local output = helper.run(string.format("LUA_CPATH='%s/?.so' '%s' '%s/examples/watch.lua' %s %d",
        helper.build_dir, helper.lua, os.getenv("SUPSTAT_SOURCE_DIR"), name, polls))
      return output
    end
    local stamp = "%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d "

    it("prints the link's state once while it stays the same", function()
      local output = watch(ifname, 2)
      local lines = select(2, output:gsub("\n", ""))
      assert.are.equal(1, lines, output)
      assert.matches("^" .. stamp .. ifname .. " wpa_state=COMPLETED .*Supplicant PAE state=AUTHENTICATED " ..
        "suppPortStatus=Authorized EAP state=SUCCESS\n$", output)
    end)
  end)

  -- Whatever lies at a client path, the module neither follows it nor
  -- removes it: plant things at the path that a first fresh process
  -- actually used, then call again from another fresh process of pid 1.
  describe("with a file planted at a client path", function()
    local victim = "/tmp/victim"
    local plants = {
      {"a symlink to a file", function(path) assert(unistd.link(victim, path, true)) end},
      {"a dangling symlink", function(path) assert(unistd.link("/tmp/absent", path, true)) end},
      {"a regular file", function(path) assert(io.open(path, "w")):close() end},
    }
    for _, case in ipairs(plants) do
      it("neither follows nor removes " .. case[1] .. ", and still succeeds", function()
        local daemon = helper.start_daemon(peers.daemon_dir .. "/report0", "--report")
        finally(function() helper.stop_daemon(daemon) end)
        local used = helper.call_in_fresh_process("report0", "unshare --pid --fork").client_path
        assert.matches("^/tmp/wpa_ctrl_%-?%d+$", used)
        local file = assert(io.open(victim, "w"))
        file:write("keep")
        file:close()
        assert(stat.chmod(victim, 384))
        case[2](used)

        assert.are.same(reference, (helper.call_in_fresh_process(ifname, "unshare --pid --fork")))
        local kept = stat.lstat(used)
        assert.is_truthy(kept, used .. " was removed")
        assert.are.equal(0, kept.st_uid)
        assert(os.remove(used))
        kept = stat.stat(victim)
        assert.are.same({0, 0, 384}, {kept.st_uid, kept.st_gid, kept.st_mode % 4096})
        assert.are.equal("keep", assert(io.open(victim)):read("*a"))
        assert(os.remove(victim))
        assert.is_nil(stat.lstat("/tmp/absent"))
      end)
    end
  end)

  for _, case in ipairs({{32, 200}, {256, 8}}) do
    local callers, calls = case[1], case[2]
    it(string.format("answers %d processes making %d calls each at once", callers, calls), function()
      local start = helper.now()
      -- Each call gives the daemon's reply, or the empty table and "no
      -- answer" once the second is out: a daemon that shares the machine's
      -- processors with all these callers may not answer every one in
      -- time, which is the daemon's doing. Anything else, or a call late
      -- of its own, is the module's.
      -- wpa_supplicant closes its control socket and opens a new one when
      -- a reply cannot be sent (its send buffer full of replies that
      -- callers waiting for a processor have not read yet): the requests
      -- queued on the old one are lost. A call then asks once more on the
      -- new socket, within its second, and none is lost. Only a call
      -- that connects in the moment the socket file is missing gets the
      -- connect message: it reached no daemon. That is the daemon's doing,
      -- and is told by its socket's inode, which changes; without it, such
      -- results are wrong.
      local daemon_socket = peers.daemon_dir .. "/" .. ifname
      local inode = assert(stat.stat(daemon_socket)).st_ino
      local low, high = cases.window(cases.LIMIT)
      local reports = helper.at_once(callers, function()
        local wrong, silent, longest, first_wrong = 0, 0, 0, nil
        local dropped, unreached = 0, 0
        for _ = 1, calls do
          local call_start = helper.now()
          local took, _, fields, message = helper.timed(supstat.status, ifname)
          local wall = helper.now() - call_start
          if took > longest then longest = took end
          local same = type(fields) == "table" and count(fields) == count(reference) and message == nil
          for name, value in pairs(reference) do
            same = same and fields[name] == value
          end
          local silence = type(fields) == "table" and next(fields) == nil and message == "no answer"
          if not same then
            if silence and wall >= low then
              silent = silent + 1
            elseif silence then
              dropped = dropped + 1
            elseif fields == nil and message == cases.FAILURE then
              unreached = unreached + 1
            else
              wrong = wrong + 1
              if not first_wrong then
                first_wrong = string.format("%s %s %.3f s", type(fields) == "table" and
                  (next(fields) == nil and "{}" or "fields") or tostring(fields), tostring(message), wall)
              end
            end
          end
        end
        return string.format("%d %d %d %d %.6f %s", wrong, silent, dropped, unreached, longest, first_wrong or "-")
      end)
      local reopened = assert(stat.stat(daemon_socket)).st_ino ~= inode
      local wrong, silent, dropped, unreached, longest, example = 0, 0, 0, 0, 0, nil
      for _, report in ipairs(reports) do
        local w, m, d, u, l, e = report:match("^(%d+) (%d+) (%d+) (%d+) ([%d.]+) (.*)$")
        wrong, silent, dropped = wrong + tonumber(w), silent + tonumber(m), dropped + tonumber(d)
        unreached = unreached + tonumber(u)
        longest = math.max(longest, tonumber(l))
        if e ~= "-" then example = example or e end
      end
      local figures = string.format("%d calls, %d not answered by the daemon within the second, %d lost, %d " ..
        "that found no socket, the daemon %s its socket, longest %.1f ms, all in %.2f s%s", callers * calls, silent,
        dropped, unreached, reopened and "reopened" or "did not reopen", longest * 1000, helper.now() - start,
        example and "; one wrong: " .. example or "")
      print("\nunder load: " .. figures)
      assert.are.equal(0, wrong, figures)
      assert.are.equal(0, dropped, figures)
      assert.is_true(unreached == 0 or reopened, figures)
      assert.is_true(longest <= high, figures)
      assert.is_true(silent < callers * calls, figures)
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
      local fields, took = helper.call_in_fresh_process(
        "sup2", "setpriv --inh-caps=-chown --bounding-set=-chown")
      assert.are.same({}, fields)
      helper.assert_took(took, cases.LIMIT)
    end)
  end)

  describe("when the daemon stops", function()
    local ctrl_dir = peers.daemon_dir .. "-sup3"
    local daemon

    setup(function() daemon = peers.start_supplicant("sup3", ctrl_dir) end)
    teardown(function() peers.stop(daemon) end)

    it("gives the empty table and \"no answer\" at the limit once stopped with a full queue", function()
      signal.kill(daemon.pid, signal.SIGSTOP)
      local fd = assert(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0))
      assert(socket.connect(fd, {family = socket.AF_UNIX, path = ctrl_dir .. "/sup3"}))
      assert(fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.O_NONBLOCK))
      local queued = 0
      while queued < 100000 and socket.send(fd, "PING") do queued = queued + 1 end
      assert.is_true(queued < 100000, "the daemon's queue never filled")

      local took, n, fields, message = helper.timed(supstat.status, "sup3")
      unistd.close(fd)
      signal.kill(daemon.pid, signal.SIGCONT)
      assert.are.equal(2, n)
      assert.are.same({}, fields)
      assert.are.equal("no answer", message)
      helper.assert_took(took, cases.LIMIT)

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
