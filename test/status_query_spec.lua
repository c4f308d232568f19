local unpack = table.unpack or unpack
local helper = require "spec_helper"
local supstat = require "supstat"
local stat = require "posix.sys.stat"
local signal = require "posix.signal"

local dir = helper.daemon_dir

local function answer(path, text)
  return helper.start_daemon(path, "--answer", helper.hex(text))
end

describe("the daemon's socket #client", function()
  after_each(helper.assert_nothing_left)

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
end)

describe("the exchange #exchange", function()
  after_each(helper.assert_nothing_left)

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

describe("the interface name #names", function()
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
end)
