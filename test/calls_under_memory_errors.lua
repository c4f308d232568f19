-- Run by lua_with_allocation_limit: calls the function HOW (status,
-- ap_stations ...; "query" or "query:WHAT" makes a query of WHAT and asks
-- it for its result until it gives one) with IFNAME once for each
-- allocation budget from 0 up, until a call gets through, and checks after
-- each call, whether a memory error ended it or not, that no descriptor is
-- left open and no file left under /tmp. Prints "memory_errors=N" and the
-- final result's fields as name=value lines, or message=MESSAGE.
local build_dir, ifname, how = arg[1], arg[2], arg[3]
package.cpath = build_dir .. "/?.so;" .. package.cpath
local entries = require "directory"
local supstat = require "supstat"

local what = how:match("^query:?(.*)$")
local function by_query(name)
  local q, message = supstat.query(name, what ~= "" and what or nil)
  if not q then return nil, message end
  local fields, word
  repeat fields, word = q:result() until fields or word
  return fields, word
end
local call = what and by_query or supstat[how]

local function count_entries(dir)
  return #entries(dir)
end

-- One call under the budget. Its results live only in this function's
-- frame, so that a full collection afterwards frees every string an
-- earlier call made and each call allocates them anew.
local function call_with_budget(budget)
  local ok, result, message = pcall_with_budget(budget, call, ifname)
  if not ok then
    assert(tostring(result):match("not enough memory"), tostring(result))
    return nil
  end
  local lines = {}
  if result == nil then
    lines[1] = "message=" .. message
  else
    for key, value in pairs(result) do
      if type(value) == "table" then
        for name, field in pairs(value) do lines[#lines + 1] = key .. "." .. name .. "=" .. field end
      else
        lines[#lines + 1] = key .. "=" .. value
      end
    end
  end
  return table.concat(lines, "\n")
end

local descriptors = count_entries("/proc/self/fd")
for budget = 0, 10000 do
  local outcome = call_with_budget(budget)
  collectgarbage()
  local left = count_entries("/tmp")
  local open = count_entries("/proc/self/fd")
  if left ~= 0 or open ~= descriptors then
    error(string.format("budget %d (%s): %d files under /tmp, %d descriptors instead of %d",
      budget, outcome and "returned" or "memory error", left, open, descriptors))
  end
  if outcome then
    print("memory_errors=" .. budget)
    print(outcome)
    return
  end
end
error("no call got through")
