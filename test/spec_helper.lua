-- Shared by the specs: the module under test, the stand-in daemon, a
-- monotonic clock, and the state of /tmp and of the daemon directories.
assert(os.getenv("SUPSTAT_ISOLATED") == "1",
  "run the specs through fixtures/run-isolated: they create daemon sockets under /run")

local unpack = table.unpack or unpack
local unistd = require "posix.unistd"
local fcntl = require "posix.fcntl"
local wait = require "posix.sys.wait"
local signal = require "posix.signal"
local ptime = require "posix.time"
local stat = require "posix.sys.stat"
local ppoll = require "posix.poll"
local assert = require "luassert"
local cases = require "cases"
local entries = require "directory"

local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
package.cpath = build_dir .. "/?.so;" .. package.cpath
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/fixtures/?.lua;" .. package.path
local stand_in = require "stand_in"

-- Calls f(...) again while it fails with EINTR: a storm of signals may
-- reach this process's own waits.
local EINTR = require("posix.errno").EINTR
local function retrying(f, ...)
  while true do
    local results = {f(...)}
    if results[1] ~= nil or results[3] ~= EINTR then return unpack(results, 1, 3) end
  end
end

local helper = {
  build_dir = build_dir,
  module_path = build_dir .. "/supstat.so",
  lua = assert(os.getenv("SUPSTAT_LUA")),
  daemon_dir = cases.DAEMON_DIR,
  failure = cases.FAILURE,
}

-- Asserts that `elapsed` seconds lie in the window for a call that should
-- take about `seconds` (cases.window).
-- With `wall`, the call's wall time, the low end holds that instead: a
-- call that waited for a processor before its wait ended took no less.
function helper.assert_took(elapsed, seconds, wall)
  local low, high = cases.window(seconds)
  assert.is_true((wall or elapsed) >= low and elapsed <= high,
    string.format("took %.3f s of its own (%.3f s wall), not %.2f to %.2f s", elapsed, wall or elapsed, low, high))
end

-- The stand-in daemon's --answer value for `bytes` of any size.
helper.reply_file = stand_in.reply_file

helper.hex = stand_in.hex

-- Sleeps `seconds`.
function helper.sleep(seconds)
  ptime.nanosleep({tv_sec = math.floor(seconds), tv_nsec = math.floor(seconds % 1 * 1e9)})
end

-- Runs f() with 1,100 more descriptors open (the limit raised to 1,200
-- where it is lower), so that what f makes lies above 1023, out of
-- select()'s reach; closes them again and gives what f gave, or raises
-- what it raised.
function helper.above_1023(f)
  local resource = require "posix.sys.resource"
  local limit = resource.getrlimit(resource.RLIMIT_NOFILE)
  if limit.rlim_cur < 1200 then
    assert(resource.setrlimit(resource.RLIMIT_NOFILE, {rlim_cur = 1200, rlim_max = math.max(limit.rlim_max, 1200)}))
  end
  local descriptors = {}
  for i = 1, 1100 do descriptors[i] = assert(fcntl.open("/dev/null", fcntl.O_RDONLY)) end
  local results = (function(...) return {n = select("#", ...), ...} end)(pcall(f))
  for _, fd in ipairs(descriptors) do unistd.close(fd) end
  if not results[1] then error(results[2], 0) end
  return unpack(results, 2, results.n)
end

function helper.now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec + t.tv_nsec * 1e-9
end

-- Calls f(...) and returns the seconds it took of its own (its wall time
-- less what the process waited for a processor: cases.own_clock), then
-- the number of its results, then its results.
-- cases.queued through luaposix: the timing checks run under storms of
-- signals, whose Lua handler (a hook) LuaJIT's own io functions do not
-- survive.
local function queued(pid)
  for _ = 1, 100 do
    local fd = fcntl.open("/proc/" .. (pid or "self") .. "/schedstat", fcntl.O_RDONLY)
    if not fd then return 0 end
    local text = unistd.read(fd, 128)
    unistd.close(fd)
    local waited = text and text:match("^%d+%s+(%d+)")
    if waited then return tonumber(waited) * 1e-9 end
  end
  return 0
end
helper.queued = queued
local own_now = cases.own_clock(helper.now, queued)
-- The process's own clock: helper.now less what it waited for a processor.
helper.own_now = own_now
function helper.timed(f, ...)
  local start = own_now()
  local function finish(...)
    return own_now() - start, select("#", ...), ...
  end
  return finish(f(...))
end

-- Calls f(...) and returns the processor time it took (the thread's own
-- CPU clock), the times it gave the processor up of its own accord (it
-- waited for something: the thread's voluntary context switches), then
-- the number of its results and its results. For calls that must never
-- wait: what they cost is their work, whatever the scheduler does
-- around them.
local function voluntary_switches()
  local fd = assert(fcntl.open("/proc/thread-self/status", fcntl.O_RDONLY))
  local text = unistd.read(fd, 4096)
  unistd.close(fd)
  return tonumber(text:match("\nvoluntary_ctxt_switches:%s*(%d+)"))
end
local function processor_time()
  local t = ptime.clock_gettime(ptime.CLOCK_THREAD_CPUTIME_ID)
  return t.tv_sec + t.tv_nsec * 1e-9
end
function helper.work(f, ...)
  local switches = voluntary_switches()
  local start = processor_time()
  local function finish(...)
    local spent = processor_time() - start
    return spent, voluntary_switches() - switches, select("#", ...), ...
  end
  return finish(f(...))
end

-- Waits for a query as an event loop would: polls its descriptor for
-- what it says it waits for, for no longer than its timeout, and asks it
-- again. Returns what result() gave at last (the fields, the empty table
-- and "no answer", nil and the word, nil and "closed") and how many times
-- result() was asked.
function helper.wait_query(q)
  local asked = 0
  while true do
    local result, message = q:result()
    asked = asked + 1
    if result or message then return result, message, asked end
    local events = q:events() == "w" and {OUT = true} or {IN = true}
    ppoll.poll({[q:pollfd()] = {events = events}}, math.ceil(q:timeout() * 1000))
  end
end

-- status(ifname) made of a query and helper.wait_query: the same results.
function helper.status_by_query(supstat, ifname)
  local q, message = supstat.query(ifname)
  if not q then return nil, message end
  return helper.wait_query(q)
end

-- The stand-in daemon (fixtures/stand_in.lua): start_daemon(path,
-- options...), start_daemon_as(prefix, path, options...) and
-- stop_daemon(daemon), which returns how many requests it received.
helper.stand_in = stand_in
helper.start_daemon = stand_in.start
helper.start_daemon_as = stand_in.start_as
helper.stop_daemon = stand_in.stop

-- The stand-in daemon at `path` for a row of cases.timing: its options, its
-- answer, stopped where the row says so.
function helper.start_timing_daemon(path, case)
  local options = {unpack(case.options)}
  if case.answer then
    options[#options + 1] = "--answer"
    options[#options + 1] = helper.hex(case.answer)
  end
  local daemon = stand_in.start(path, unpack(options))
  if case.stopped then signal.kill(daemon.pid, signal.SIGSTOP) end
  return daemon
end

function helper.tmp_entries()
  return entries("/tmp")
end

function helper.open_descriptors()
  return #entries("/proc/self/fd")
end

local function remove_tree(path)
  local info = stat.lstat(path)
  if not info then return end
  if stat.S_ISDIR(info.st_mode) ~= 0 then
    for _, name in ipairs(entries(path)) do remove_tree(path .. "/" .. name) end
    assert(unistd.rmdir(path))
  else
    assert(os.remove(path))
  end
end

-- Stops every daemon still running and removes every daemon directory, so
-- that each test starts with no daemon at all. Returns what /tmp held.
function helper.clean_up()
  stand_in.stop_all()
  for _, name in ipairs(entries("/var/run")) do
    if name:match("^wpa_supplicant") then remove_tree("/var/run/" .. name) end
  end
  local left = helper.tmp_entries()
  for _, name in ipairs(left) do remove_tree("/tmp/" .. name) end
  return left
end

-- For an after_each: fails the test that left a file under /tmp.
function helper.assert_nothing_left()
  assert.are.same({}, helper.clean_up(), "files left under /tmp")
end

-- Forks a child that runs f() and exits with the number f returns.
function helper.fork(f)
  local pid = assert(unistd.fork())
  if pid == 0 then
    local ok, result = pcall(f)
    unistd._exit(ok and (result or 0) or 255)
  end
  return pid
end

-- Waits for a child by its pid and returns its exit status.
function helper.wait_child(pid)
  local _, how, status = retrying(wait.wait, pid)
  assert.are.equal("exited", how)
  return status
end

-- Runs a shell command line; returns its output and its exit status.
function helper.run(command)
  local pipe = assert(io.popen(command .. " 2>/dev/null; echo \"exit=$?\""))
  local output = pipe:read("*a")
  pipe:close()
  local text, status = output:match("^(.*)exit=(%d+)\n$")
  return text, tonumber(status)
end

-- Runs `lines` (Lua source, without double quotes) in a fresh interpreter
-- that finds the build's module, started through the shell words `prefix`
-- (environment settings, unshare, setpriv...); returns what it printed.
function helper.run_lua(lines, prefix)
  local script = "package.cpath = '" .. helper.build_dir .. "/?.so;' .. package.cpath " .. table.concat(lines, " ")
  return (helper.run((prefix or "") .. " '" .. helper.lua .. "' -e \"" .. script .. "\""))
end

-- Calls status(ifname) once in a fresh interpreter, started through the
-- shell words `prefix` (environment settings, unshare, setpriv...). Returns
-- the fields it got (or {failed = message}) and how long the call took.
function helper.call_in_fresh_process(ifname, prefix)
  local output = helper.run_lua({
    "local supstat, ptime = require 'supstat', require 'posix.time'",
    "local function now() local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)",
    "  return t.tv_sec + t.tv_nsec * 1e-9 end",
    "local start = now()",
    "local fields, message = supstat.status('" .. ifname .. "')",
    "io.write(now() - start, '\\n')",
    "if not fields then io.write('failed=', message, '\\n') os.exit(0) end",
    "for k, v in pairs(fields) do io.write(k, '=', v, '\\n') end",
  }, prefix)
  local took, rest = output:match("^(%S+)\n(.*)$")
  assert(took, "the fresh process printed: " .. output)
  return cases.fields_of(rest), tonumber(took)
end

-- Starts helpers/forging_sender, which sends `text` to each new client
-- socket file, as the user that `prefix` (setpriv words) makes it; returns a function that stops it and
-- returns its counts.
function helper.start_forger(text, prefix)
  local out, into = assert(unistd.pipe())
  local pid = helper.fork(function()
    unistd.close(out)
    unistd.dup2(into, 1)
    local words = {}
    for word in ((prefix or "") .. " " .. helper.build_dir .. "/forging_sender"):gmatch("%S+") do
      words[#words + 1] = word
    end
    words[#words + 1] = text
    unistd.execp(table.remove(words, 1), words)
    return 127
  end)
  unistd.close(into)
  assert.are.equal("ready\n", unistd.read(out, 6))
  return function()
    signal.kill(pid, signal.SIGTERM)
    local report = unistd.read(out, 256)
    unistd.close(out)
    assert.are.equal(0, helper.wait_child(pid))
    local counts = {}
    for name, n in report:gmatch("(%a+)=(%d+)") do counts[name] = tonumber(n) end
    return counts
  end
end

-- Forks `n` children, releases them at once, and has each run f(i); returns
-- the text each returned (up to 4 KiB), in order. The children wait on a
-- pipe that the parent closes, so that all of them start together.
function helper.at_once(n, f)
  local go, start = assert(unistd.pipe())
  local children = {}
  for i = 1, n do
    local from, into = assert(unistd.pipe())
    local pid = helper.fork(function()
      unistd.close(start)
      unistd.close(from)
      for _, child in ipairs(children) do unistd.close(child.from) end
      retrying(unistd.read, go, 1)
      unistd.write(into, tostring(f(i)))
      return 0
    end)
    unistd.close(into)
    children[i] = {pid = pid, from = from}
  end
  unistd.close(go)
  unistd.close(start)
  local reports, statuses = {}, {}
  for i, child in ipairs(children) do
    reports[i] = retrying(unistd.read, child.from, 4096) or ""
    unistd.close(child.from)
    statuses[i] = helper.wait_child(child.pid)
  end
  for i, status in ipairs(statuses) do
    assert.are.equal(0, status, "child " .. i .. " failed")
  end
  return reports
end

return helper
