-- How late an unanswered call ends: N callers at once (forked processes,
-- released together) against a daemon that never answers and against one
-- stopped with its queue full; for each, the median and the largest time
-- from the call's start to its empty table, in milliseconds. The limit is
-- 1000 ms. Run by bench/run.
local unistd = require "posix.unistd"
local wait = require "posix.sys.wait"
local signal = require "posix.signal"
local ptime = require "posix.time"
package.path = assert(os.getenv("SUPSTAT_SOURCE_DIR")) .. "/bench/?.lua;" .. package.path
local scene = require "scene"
local stand_in = require "stand_in"
local supstat = scene.supstat

local CALLERS = {1, 16, 256}
local EINTR = require("posix.errno").EINTR

local function retrying(f, ...)
  while true do
    local a, b, c = f(...)
    if a ~= nil or c ~= EINTR then return a, b, c end
  end
end
local DAEMON_DIR = scene.DAEMON_DIR

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec + t.tv_nsec * 1e-9
end

-- The milliseconds each of n callers took, sorted.
local function point(n, ifname)
  local go, start = assert(unistd.pipe())
  local children = {}
  for i = 1, n do
    local from, into = assert(unistd.pipe())
    local pid = assert(unistd.fork())
    if pid == 0 then
      unistd.close(start)
      unistd.close(from)
      retrying(unistd.read, go, 1)
      local before = now()
      local fields = supstat.status(ifname)
      local took = (now() - before) * 1000
      -- Exiting at once would take the cores from callers still ending.
      ptime.nanosleep({tv_sec = 0, tv_nsec = 300000000})
      unistd.write(into, string.format("%.2f %s", took, tostring(fields and next(fields) == nil)))
      unistd._exit(0)
    end
    unistd.close(into)
    children[i] = {pid = pid, from = from}
  end
  unistd.close(go)
  unistd.close(start)
  local times = {}
  for i, child in ipairs(children) do
    local report = retrying(unistd.read, child.from, 64) or ""
    unistd.close(child.from)
    retrying(wait.wait, child.pid)
    local took, empty = report:match("^(%S+) (%S+)$")
    assert(empty == "true", "caller " .. i .. ": " .. report)
    times[#times + 1] = tonumber(took)
  end
  table.sort(times)
  return times
end

stand_in.start(DAEMON_DIR .. "/silent0")
local stopped = stand_in.start(DAEMON_DIR .. "/stopped0", "--fill", "--answer", "6c6174653d310a")
signal.kill(stopped.pid, signal.SIGSTOP)
print(string.format("%-26s %8s %10s %10s", "daemon", "callers", "median ms", "largest ms"))
for _, target in ipairs({{"never answers", "silent0"}, {"stopped, queue full", "stopped0"}}) do
  for _, n in ipairs(CALLERS) do
    local times = point(n, target[2])
    print(string.format("%-26s %8d %10.1f %10.1f", target[1], n, scene.percentile(times, 0.5), times[#times]))
  end
end
stand_in.stop_all()
