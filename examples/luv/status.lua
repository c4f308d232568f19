-- lua5.3 status.lua IFNAME...: asks the daemon of every named interface at
-- once from one libuv loop and prints each answer as it comes. Needs
-- supstat_luv, installed with the module (or the source's lua/ on
-- package.path).
local uv = require "luv"
local status = require "supstat_luv"

for _, ifname in ipairs(arg) do
  status(ifname, function(fields, message)
    if not fields then
      print(ifname .. ": " .. message)
    elseif next(fields) == nil then
      print(ifname .. ": no answer within one second")
    else
      print(ifname .. ": " .. (fields.wpa_state or "?"))
    end
  end)
end
uv.run()
