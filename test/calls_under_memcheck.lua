-- Run by the memcheck spec under valgrind: 1,000 calls of status() in one
-- Lua state, across answered, cut, refused and unreachable daemons, then
-- the counts of each outcome; and the query's and the monitor's
-- functions handed other values.
--
--   lua5.1 calls_under_memcheck.lua BUILD_DIR
package.cpath = arg[1] .. "/?.so;" .. package.cpath
local supstat = require "supstat"

local ifnames = {"fields", "long", "refusal", "absent"}
local counts = {fields = 0, empty = 0, failed = 0}
for i = 1, 1000 do
  local result, message = supstat.status(ifnames[i % #ifnames + 1])
  if not result then
    assert(message == "connect wpa_supplicant fail")
    counts.failed = counts.failed + 1
  elseif next(result) then
    counts.fields = counts.fields + 1
  else
    counts.empty = counts.empty + 1
  end
end
-- The query's and the monitor's collectors and methods, handed what is
-- not theirs (the other's object included), touch nothing of it.
local q = assert(supstat.query("fields"))
local m = assert(supstat.monitor("fields"))
for _, pair in ipairs({{q, m}, {m, q}}) do
  local metatable = getmetatable(pair[1])
  for _, other in ipairs({io.stdout, io.stderr, {}, setmetatable({}, metatable), "text", 1, pair[2]}) do
    metatable.__gc(other)
    for _, method in pairs(metatable.__index) do
      assert(not pcall(method, other))
    end
  end
end
assert(io.stdout:write(""))
assert(m:fd() and q:fd())
q:close()
m:close()
collectgarbage()
io.write(string.format("fields=%d empty=%d failed=%d\n", counts.fields, counts.empty, counts.failed))
