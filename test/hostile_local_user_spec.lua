-- What another local process can do to a call: send datagrams to its
-- client socket file the moment it appears, plant files at client paths,
-- or share /tmp from another pid namespace.
local helper = require "spec_helper"
local cases = require "cases"
local supstat = require "supstat"
local unistd = require "posix.unistd"
local stat = require "posix.sys.stat"

local dir = helper.daemon_dir
local ANSWER = "wpa_state=COMPLETED\nssid=home\n"

-- status() in a fresh process whose getrandom() hands out given numbers
-- (helpers/given_random.c), so that the test knows which paths it tries.
local function call_with_numbers(numbers)
  local preload = helper.build_dir .. "/given_random.so"
  if os.getenv("LD_PRELOAD") then preload = os.getenv("LD_PRELOAD") .. ":" .. preload end
  return helper.call_in_fresh_process("wlan0",
    string.format("LD_PRELOAD='%s' SUPSTAT_GIVEN_RANDOM='%s'", preload, numbers))
end

local FORGED = "wpa_state=COMPLETED\nssid=<script>alert(1)</script>\nip_address=6.6.6.6\n"

describe("a process that sends to each new client socket at once #client", function()
  after_each(helper.assert_nothing_left)

  local AS_101 = "setpriv --reuid=101 --regid=101 --clear-groups"
  local AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"
  local callers = {
    {"as root", "", "022"},
    {"as uid 101", AS_101, "022"},
    {"as nobody, the caller's umask 000", AS_NOBODY, "000"},
  }
  for _, case in ipairs(callers) do
   for _, how in ipairs({"status", "query"}) do
    it(case[1] .. ": none of 400 calls of " .. how .. "() returns its text, each the daemon's", function()
      helper.start_daemon(dir .. "/wlan0", "--answer", helper.hex(ANSWER))
      local umask = stat.umask(tonumber(case[3], 8))
      finally(function() stat.umask(umask) end)
      -- Rounds of 400 calls until the forger has seen 200 client files
      -- while they existed (it did aim): on a busy machine it keeps up
      -- with fewer of them, which is the machine's doing.
      local calls, forged, answered, accepted, seen = 0, 0, 0, 0, 0
      for _ = 1, 5 do
        local stop = helper.start_forger(FORGED, case[2])
        for _ = 1, 400 do
          local fields = how == "status" and supstat.status("wlan0") or helper.status_by_query(supstat, "wlan0")
          if fields and fields.ip_address then forged = forged + 1 end
          if fields and fields.ssid == "home" then answered = answered + 1 end
        end
        local counts = stop()
        calls, accepted, seen = calls + 400, accepted + counts.accepted, seen + counts.seen
        if seen >= 200 then break end
      end
      assert.are.equal(0, forged)
      assert.are.equal(calls, answered)
      assert.are.equal(0, accepted)
      assert.is_true(seen >= 200, "it saw " .. seen .. " in " .. calls .. " calls")
    end)
   end
  end
end)

describe("client paths #client", function()
  after_each(helper.assert_nothing_left)

  it("differ for 16 callers at once, each pid 1 of its own pid namespace", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    local paths = helper.at_once(16, function()
      local fields = helper.call_in_fresh_process("wlan0", "unshare --pid --fork")
      return fields.client_path or fields.failed
    end)
    local seen = {}
    for _, path in ipairs(paths) do
      assert.matches("^/tmp/wpa_ctrl_%-?%d+$", path)
      assert.is_nil(seen[path], path .. " twice")
      seen[path] = true
    end
  end)

  it("differ for each of 200 calls in one process, status() and query() in turn", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    local seen = {}
    for i = 1, 200 do
      local fields = i % 2 == 0 and supstat.status("wlan0") or helper.status_by_query(supstat, "wlan0")
      assert.matches("^/tmp/wpa_ctrl_%-?%d+$", fields.client_path)
      assert.is_nil(seen[fields.client_path], fields.client_path .. " twice")
      seen[fields.client_path] = true
    end
  end)

  -- Lua 5.1's math.random is the C library's generator.
  it("leave the caller's math.random sequence as it is", function()
    helper.start_daemon(dir .. "/wlan0", "--answer", helper.hex(ANSWER))
    local function sequence(calling)
      math.randomseed(12345)
      local drawn = {}
      for i = 1, 10 do
        if calling then assert.are.equal("home", supstat.status("wlan0").ssid) end
        drawn[i] = math.random(1000000)
      end
      return drawn
    end
    assert.are.same(sequence(false), sequence(true))
  end)

  -- A taken path is left as it is and the next number tried.
  local plants = {
    {"a regular file", function(path) assert(io.open(path, "w")):close() end},
    {"a symlink to a root file", function(path) assert(unistd.link("/tmp/victim", path, true)) end},
    {"a dangling symlink", function(path) assert(unistd.link("/tmp/absent", path, true)) end},
    {"a live socket of another call", function(path)
      helper.start_daemon(path)
    end},
  }
  for _, case in ipairs(plants) do
    it("go on to another number past " .. case[1] .. ", which stays as it was", function()
      helper.start_daemon(dir .. "/wlan0", "--report")
      local victim = assert(io.open("/tmp/victim", "w"))
      victim:write("keep")
      victim:close()
      assert(stat.chmod("/tmp/victim", 384))
      case[2]("/tmp/wpa_ctrl_7")
      local before = stat.lstat("/tmp/wpa_ctrl_7")

      local fields = call_with_numbers("7,-5")
      assert.are.equal("/tmp/wpa_ctrl_-5", fields.client_path)
      assert.are.equal("socket", fields.client_type)
      local after = stat.lstat("/tmp/wpa_ctrl_7")
      assert.are.same({before.st_ino, before.st_uid, before.st_mode}, {after.st_ino, after.st_uid, after.st_mode})
      local kept = stat.stat("/tmp/victim")
      assert.are.same({0, 0, 384}, {kept.st_uid, kept.st_gid, kept.st_mode % 4096})
      assert.is_nil(stat.lstat("/tmp/absent"))
      assert.is_nil(stat.lstat("/tmp/wpa_ctrl_-5"))
      helper.clean_up()
    end)
  end

  it("go on without a file once eight numbers in a row are taken", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    assert(io.open("/tmp/wpa_ctrl_7", "w")):close()
    local fields = call_with_numbers("7")
    assert.matches("^@", fields.client_path)
    assert.are.equal("6", fields.request_length)
    assert(os.remove("/tmp/wpa_ctrl_7"))
  end)
end)

-- Whatever becomes of /tmp (cases.client_directory_faults), a call in the
-- daemon's network namespace gets its answer through an address of the
-- kernel's choosing (checks of behaviours.lua); one in another gives the
-- message; so does one that can draw no number nobody can guess.
describe("a call when /tmp cannot hold its file #client", function()
  after_each(helper.assert_nothing_left)

  local run = cases.run
  local faults = cases.client_directory_faults

  -- A caller in a network namespace of its own that shares /run with the
  -- daemon: the daemon would look the abstract name up in its own
  -- namespace, where anybody may hold it.
  for _, case in ipairs(faults) do
    it("with " .. case[1] .. " in another network namespace than the daemon's gives the message in time", function()
      helper.start_daemon(dir .. "/wlan0", "--report")
      case[2]()
      local ok, fields, took = pcall(helper.call_in_fresh_process, "wlan0", "unshare --net")
      case[3]()
      assert.is_true(ok, tostring(fields))
      assert.are.same({failed = helper.failure}, fields)
      assert.is_true(took < 0.1 * cases.LIMIT, "took " .. tostring(took))
    end)
  end

  it("in another network namespace with /tmp as it should be gets the answer through its file", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    local fields = helper.call_in_fresh_process("wlan0", "unshare --net")
    assert.are.equal("6", fields.request_length)
    assert.are.equal("socket", fields.client_type)
  end)

  it("without getrandom and /dev/urandom takes no number from the clock", function()
    helper.start_daemon(dir .. "/wlan0", "--report")
    run("mount --bind /dev/null /dev/urandom")
    local ok, fields = pcall(call_with_numbers, "none")
    run("umount /dev/urandom")
    assert.is_true(ok, tostring(fields))
    assert.are.equal("6", fields.request_length)
    assert.are.equal("abstract", fields.client_type)
  end)
end)
