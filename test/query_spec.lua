-- The query object: query() starts the exchange, result() never waits, and
-- the descriptor, events and timeout let an event loop do the waiting.
local helper = require "spec_helper"
local supstat = require "supstat"
local cases = require "cases"
local stat = require "posix.sys.stat"
local resource = require "posix.sys.resource"

local socket_path = helper.daemon_dir .. "/wlan0"
local ANSWER = "wpa_state=COMPLETED\nssid=home\n"
local ANSWER_FIELDS = {wpa_state = "COMPLETED", ssid = "home"}

local function answer(text, ...)
  return helper.start_daemon(socket_path, "--answer", helper.hex(text), ...)
end

local sleep = helper.sleep

-- The one client file a pending query has under /tmp.
local function client_file()
  local names = helper.tmp_entries()
  assert.are.equal(1, #names, table.concat(names, " "))
  return "/tmp/" .. names[1]
end

describe("a query #exchange", function()
  after_each(helper.assert_nothing_left)

  it("is pending at first, then answered, then finished with the same table", function()
    answer(ANSWER, "--delay", "100")
    local descriptors = helper.open_descriptors()
    local q = assert(supstat.query("wlan0"))
    finally(function() q:close() end)
    assert.is_nil(q:result())
    assert.are.equal("number", type(q:fd()))
    assert.are.equal(q:fd(), q:pollfd())
    assert.are.equal("r", q:events())
    -- result() is due again at the first look at the daemon's socket.
    local left = q:timeout()
    assert.is_true(left > 0.08 and left <= 0.1, "timeout " .. left)
    assert.are_not.equal(0, stat.S_ISSOCK(stat.lstat(client_file()).st_mode))

    local elapsed, _, result = helper.timed(helper.wait_query, q)
    assert.are.same(ANSWER_FIELDS, result)
    assert.is_true(elapsed < 0.5, "took " .. elapsed)
    assert.are.equal(result, q:result())
    assert.is_nil(q:fd())
    assert.is_nil(q:pollfd())
    assert.are.equal(0, q:timeout())
    assert.are.same({}, helper.tmp_entries())
    assert.are.equal(descriptors, helper.open_descriptors())
  end)

  it("gives nil and the message where no daemon can be reached, and holds nothing", function()
    local descriptors = helper.open_descriptors()
    local q, message = supstat.query("wlan0")
    assert.is_nil(q)
    assert.are.equal(helper.failure, message)
    assert.are.equal(descriptors, helper.open_descriptors())
  end)

  it("raises the argument error for no argument", function()
    local ok, message = pcall(function() local q = supstat.query() return q end)
    assert.is_false(ok)
    assert.matches("bad argument #1 to 'query' %(string expected", message)
  end)
end)

describe("a query's time #exchange #wait", function()
  after_each(helper.assert_nothing_left)

  it("says \"w\" while the request waits for room, then \"r\", and is answered when room comes", function()
    answer("sent=1\n", "--fill", "--read-after", "300")
    local q = assert(supstat.query("wlan0"))
    assert.are.equal("w", q:events())
    assert.is_nil(q:result())
    assert.are.equal("w", q:events())
    local seen = {}
    while not q:result() do
      seen[q:events()] = true
      helper.wait_query(q)
    end
    assert.are.same({sent = "1"}, q:result())
    assert.is_true(seen.w)
  end)

  it("ends with the empty table at the second when the daemon vanishes while it waits #realtime", function()
    local daemon = helper.start_daemon(socket_path)
    local start = helper.now()
    local q = assert(supstat.query("wlan0"))
    helper.stop_daemon(daemon)
    assert.are.same({}, helper.wait_query(q))
    assert.is_true(helper.now() - start <= select(2, cases.window(cases.LIMIT)))
  end)

  it("sends no request once its second is over #realtime", function()
    -- The daemon makes room only after the second: a request still
    -- waiting for room then is not sent.
    local daemon = answer("late=1\n", "--fill", "--read-after", string.format("%d", 1100 * cases.LIMIT))
    local queries = {}
    for i = 1, 30 do queries[i] = assert(supstat.query("wlan0")) end
    for _, q in ipairs(queries) do assert.are.equal("w", q:events()) end
    sleep(1.3 * cases.LIMIT)
    for _, q in ipairs(queries) do assert.are.same({}, q:result()) end
    assert.are.equal(0, helper.stop_daemon(daemon))
  end)

  it("is never waited for by result(), however often it is asked #realtime", function()
    helper.start_daemon(socket_path)
    local q = assert(supstat.query("wlan0"))
    local slowest, asked = 0, 0
    while not q:result() do
      local elapsed = helper.timed(q.result, q)
      slowest, asked = math.max(slowest, elapsed), asked + 1
      sleep(0.01)
    end
    assert.is_true(asked > 20)
    assert.is_true(slowest < 0.01, "result() took " .. slowest .. " s")
  end)
end)

describe("a query given up #exchange #binding", function()
  after_each(helper.assert_nothing_left)

  it("by close() after its result keeps that table", function()
    answer(ANSWER)
    local q = assert(supstat.query("wlan0"))
    local result = helper.wait_query(q)
    assert.are.same(ANSWER_FIELDS, result)
    assert.are.equal(1, select("#", q:fd()))
    q:close()
    assert.are.equal(result, q:result())
    assert.are.equal(1, select("#", q:result()))
  end)

  it("in a forked child closes the child's descriptor only: the file and the reply stay the maker's", function()
    answer(ANSWER, "--delay", "300")
    local q = assert(supstat.query("wlan0"))
    local path = client_file()
    for _, give_up in ipairs({"result", "close", "collect"}) do
      local child = helper.fork(function()
        if give_up == "result" then
          sleep(0.4)
          local result, message = q:result()
          if result ~= nil or message ~= "closed" then return 1 end
        elseif give_up == "close" then
          q:close()
        else
          q = nil
          collectgarbage()
          collectgarbage()
        end
        if not stat.lstat(path) then return 2 end
        return 0
      end)
      assert.are.equal(0, helper.wait_child(child), give_up)
      assert.is_not_nil(stat.lstat(path), give_up)
    end
    assert.are.same(ANSWER_FIELDS, helper.wait_query(q))
  end)
end)

-- What the README says the module cannot change: an exit that skips the
-- collector leaves a pending query's file; one that closes the state
-- (os.exit(code, true), Lua 5.2 and later) does not.
describe("a process that exits with a query pending #exchange #client", function()
  after_each(helper.assert_nothing_left)

  local function exit_with_pending(exit)
    answer(ANSWER, "--delay", "500")
    return helper.run(string.format("'%s' -e \"package.cpath = '%s/?.so;' .. package.cpath " ..
      "q = assert(require('supstat').query('wlan0')) %s\"", helper.lua, helper.build_dir, exit))
  end

  it("by os.exit(0) leaves the query's file", function()
    exit_with_pending("os.exit(0)")
    local left = helper.clean_up()
    assert.are.equal(1, #left)
    assert.matches("^wpa_ctrl_", left[1])
  end)

  if _VERSION ~= "Lua 5.1" then
    it("by os.exit(0, true) leaves nothing", function()
      exit_with_pending("os.exit(0, true)")
      assert.are.same({}, helper.tmp_entries())
    end)
  end
end)

describe("a query's functions #exchange", function()
  after_each(helper.assert_nothing_left)

  it("touch nothing but a query, the collector included", function()
    answer(ANSWER)
    local q = assert(supstat.query("wlan0"))
    finally(function() q:close() end)
    local metatable = getmetatable(q)
    local others = {io.stdout, io.stderr, {}, setmetatable({}, metatable), "text", 0, true}
    for _, other in ipairs(others) do
      assert.has_no.errors(function() metatable.__gc(other) end)
      for name, method in pairs(metatable.__index) do
        local ok, message = pcall(method, other)
        assert.is_false(ok, name)
        assert.matches("bad argument #1", message)
      end
    end
    assert.are.equal("file", io.type(io.stdout))
    assert.is_truthy(io.stdout:write(""))
    assert.are.same(ANSWER_FIELDS, helper.wait_query(q))
  end)
end)

describe("many queries #exchange", function()
  after_each(helper.assert_nothing_left)

  it("256 pending at once in one process are all answered and leave nothing", function()
    local daemon = answer(ANSWER)
    local descriptors = helper.open_descriptors()
    local queries = {}
    for i = 1, 256 do queries[i] = assert(supstat.query("wlan0")) end
    local answered = 0
    for _, q in ipairs(queries) do
      if helper.wait_query(q).ssid == "home" then answered = answered + 1 end
    end
    assert.are.equal(256, answered)
    assert.are.equal(descriptors, helper.open_descriptors())
    assert.are.equal(256, helper.stop_daemon(daemon))
  end)

  it("dropped without close() leave descriptors to later calls #realtime", function()
    local limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert(resource.setrlimit(resource.RLIMIT_NOFILE, {rlim_cur = 1024, rlim_max = limit.rlim_max}))
    answer(ANSWER, "--delay", "2000")
    collectgarbage("stop")
    local failed = {}
    for i = 1, 3000 do
      local q, message = supstat.query("wlan0")
      if not q then failed[#failed + 1] = i .. " " .. tostring(message) end
      if i % 1000 == 0 then
        local fields, status_message = supstat.status("wlan0")
        if not fields then failed[#failed + 1] = "status " .. tostring(status_message) end
      end
    end
    collectgarbage("restart")
    collectgarbage()
    assert(resource.setrlimit(resource.RLIMIT_NOFILE, limit))
    assert.are.same({}, failed)
  end)

  it("work with descriptors above 1023", function()
    answer(ANSWER, "--delay", "50")
    local fd, result = helper.above_1023(function()
      local q = supstat.query("wlan0")
      return q and q:fd(), q and helper.wait_query(q)
    end)
    assert.is_true(fd > 1023)
    assert.are.same(ANSWER_FIELDS, result)
  end)
end)
