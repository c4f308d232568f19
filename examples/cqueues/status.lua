-- lua5.3 status.lua IFNAME...: asks the daemon of every named interface at
-- once from one cqueues loop and prints each answer as it comes. Needs
-- supstat_cqueues, installed with the module (or the source's lua/ on
-- package.path).
local cqueues = require "cqueues"
local status = require "supstat_cqueues"

local cq = cqueues.new()
for _, ifname in ipairs(arg) do
  cq:wrap(function()
    local fields, message = status(ifname)
    if not fields then
      print(ifname .. ": " .. message)
    elseif next(fields) == nil then
      print(ifname .. ": no answer within one second")
    else
      print(ifname .. ": " .. (fields.wpa_state or "?"))
    end
  end)
end
assert(cq:loop())
