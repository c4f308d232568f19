local unpack = table.unpack or unpack
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"
local stat = require "posix.sys.stat"
local signal = require "posix.signal"

local dir = helper.daemon_dir

local function answer(path, text)
  return helper.start_daemon(path, "--answer", helper.hex(text))
end

describe("the daemon's socket", function()
  after_each(helper.assert_nothing_left)

  for _, case in ipairs(cases.daemon_paths) do
    it("is " .. case[1], function()
      for _, daemon in ipairs(case[2]) do answer(daemon[1], daemon[2]) end
      assert.are.same(case[4], supstat.status(case[3]))
    end)
  end

  -- A daemon killed at DIR/IFNAME leaves its socket there; started again
  -- the other way it must still be found.
  for _, what in ipairs({"a stale socket", "a plain file"}) do
    it("is DIR-IFNAME/IFNAME when DIR/IFNAME is " .. what, function()
      if what == "a stale socket" then
        local stale = helper.start_daemon(dir .. "/wlan0")
        signal.kill(stale.pid, signal.SIGKILL)
        helper.stop_daemon(stale)
      else
        assert(stat.mkdir(dir))
        assert(io.open(dir .. "/wlan0", "w")):close()
      end
      assert(stat.lstat(dir .. "/wlan0"))
      answer(dir .. "-wlan0/wlan0", "where=second\n")
      assert.are.same({where = "second"}, supstat.status("wlan0"))
      assert.are.same({where = "second"}, helper.status_by_query(supstat, "wlan0"))
    end)
  end

  local make = {
    directory = function() assert(stat.mkdir(dir)) end,
    file = function()
      assert(stat.mkdir(dir))
      assert(io.open(dir .. "/wlan0", "w")):close()
    end,
    -- Killed, the daemon leaves its socket behind.
    stale = function()
      local daemon = helper.start_daemon(dir .. "-wlan0/wlan0")
      signal.kill(daemon.pid, signal.SIGKILL)
      helper.stop_daemon(daemon)
      assert(stat.lstat(dir .. "-wlan0/wlan0"))
    end,
  }
  for _, case in ipairs(cases.unreachable) do
    it("cannot be reached with " .. case[1] .. ": nil and the message", function()
      if case[2] then make[case[2]]() end
      local _, count, result, message = helper.timed(supstat.status, "wlan0")
      assert.are.equal(2, count)
      assert.is_nil(result)
      assert.are.equal(helper.failure, message)
    end)
  end
end)

describe("the exchange", function()
  after_each(helper.assert_nothing_left)

  -- The client file goes to the owner and group of the daemon's socket, so
  -- that a daemon running as any user can write to it; root needs no file
  -- of its own. Router firmware runs the daemon as an unprivileged user,
  -- uid 101; 4242 stands for any other.
  for _, case in ipairs({
    {"root", "", "0", "0"},
    {"uid 101", "setpriv --reuid=101 --regid=101 --clear-groups", "101", "101"},
    {"uid 4242, gid 4343", "setpriv --reuid=4242 --regid=4343 --clear-groups", "4242", "4343"},
  }) do
    it("gives the client file to a daemon running as " .. case[1], function()
      local uid, gid = case[3], case[4]
      assert(os.execute(string.format("install -d -o %s -g %s -m 0755 %s-wlan7", uid, gid, dir)))
      local prefix = case[2] ~= "" and case[2] or nil
      local daemon = helper.start_daemon_as(prefix, dir .. "-wlan7/wlan7", "--report")
      for _, ask in ipairs({supstat.status, function(name) return helper.status_by_query(supstat, name) end}) do
        local report = ask("wlan7")
        assert.are.equal("socket", report.client_type)
        assert.are.same({uid, gid}, {report.client_uid, report.client_gid})
      end
      helper.stop_daemon(daemon)
    end)
  end

  -- The daemon needs only the owner's rights, which user 101 gets with the
  -- file; everyone else's follow the caller's umask.
  for _, case in ipairs({{"022", "0755"}, {"077", "0700"}}) do
    it("leaves the client file's mode to the caller's umask " .. case[1] .. ", for the owner is the daemon", function()
      helper.start_daemon(dir .. "/wlan0", "--report")
      local previous = stat.umask(tonumber(case[1], 8))
      local report = supstat.status("wlan0")
      stat.umask(previous)
      assert.are.equal(case[2], report.client_mode)
    end)
  end

  it("uses a new client path on every call", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    local seen = {}
    for _ = 1, 20 do
      local path = supstat.status("wlan0").client_path
      assert.is_nil(seen[path])
      seen[path] = true
    end
  end)
end)

describe("the interface name", function()
  after_each(helper.assert_nothing_left)

  -- Called as a field, not in a tail call, so that the error names it.
  local function try_status(...)
    return pcall(function(...)
      local result = supstat.status(...)
      return result
    end, ...)
  end

  for _, case in ipairs({{"no argument", {}}, {"nil", {nil}, 1}, {"a table", {{}}}, {"a boolean", {true}}}) do
    it("raises the argument error for " .. case[1], function()
      local args, count = case[2], case[3] or #case[2]
      local ok, message = try_status(unpack(args, 1, count))
      assert.is_false(ok)
      assert.matches("bad argument #1 to 'status' %(string expected, got %a+", message)
    end)
  end

  for _, case in ipairs(cases.refused_names) do
    local name, reachable = case[1], case[2]
    it(string.format("refuses %q before any socket or file exists", name), function()
      local daemon = reachable and helper.start_daemon(reachable, "--report")
      local descriptors = helper.open_descriptors()
      local ok, message = try_status(name)
      assert.is_false(ok)
      assert.matches("bad argument #1 to 'status' %(invalid interface name%)", message)
      assert.are.equal(descriptors, helper.open_descriptors())
      assert.are.same({}, helper.tmp_entries())
      if daemon then assert.are.equal(0, helper.stop_daemon(daemon)) end
    end)
  end

  for _, name in ipairs(cases.accepted_names) do
    it(string.format("accepts %q", name), function()
      answer(dir .. "/" .. name, "name=" .. name .. "\n")
      assert.are.same({name = name}, supstat.status(name))
    end)
  end
end)
