-- Prints what the wpa_supplicant daemon reports for one interface, one
-- name=value line per field in name order.
--
--   lua5.1 examples/status.lua wlan0
--
-- Run it as a user that may reach the daemon's control socket (root, as a
-- rule). Exit status: 0 when the daemon answered, 1 when it cannot be
-- reached ("connect wpa_supplicant fail"), 3 when it did not answer within
-- one second, 2 for a wrong command line.
local supstat = require "supstat"

local ifname = arg[1]
if not ifname then
  io.stderr:write("usage: lua5.1 examples/status.lua IFNAME\n")
  os.exit(2)
end

local fields, message = supstat.status(ifname)
if not fields then
  io.stderr:write(ifname, ": ", message, "\n")
  os.exit(1)
end

local names = {}
for name in pairs(fields) do names[#names + 1] = name end
table.sort(names)
if #names == 0 then
  io.stderr:write(ifname, ": the daemon did not answer within one second\n")
  os.exit(3)
end
for _, name in ipairs(names) do
  io.write(name, "=", fields[name], "\n")
end
