-- Prints what the daemon reports for one interface, one name=value line
-- per field in name order (for ap_stations, each line after the station's
-- address; for networks, after the row's number); where it gets no
-- answer, says which of the causes in the README's troubleshooting it
-- sees.
--
--   lua5.1 examples/status.lua wlan0 [QUESTION]
--
-- QUESTION is one of the module's questions (supstat.questions, which
-- says which daemon each asks; status by default); an answer without
-- fields prints nothing.
-- Run it as a user that may reach the daemon's control socket (root, or a
-- member of the group of ctrl_interface's GROUP=). Exit status: 0 when
-- the daemon answered, 1 when it cannot be reached ("connect ... fail"),
-- 3 when it did not answer within one second, 4 when it refused the
-- question, 2 for a wrong command line or a name no interface can have.
local supstat = require "supstat"

local function usage(why)
  io.stderr:write(why and why .. "\n" or "",
    "usage: lua5.1 examples/status.lua IFNAME [", table.concat(supstat.questions, "|"), "]\n")
  os.exit(2)
end

-- What this user sees at a control socket's path: "socket" (something
-- that cannot be opened as a file is there), "denied" (a directory on
-- the way is closed to this user) or "missing".
local function look(path)
  local file, message = io.open(path, "r")
  if file then
    file:close()
    return "file"
  end
  if message:find("No such device or address", 1, true) then return "socket" end
  if message:find("Permission denied", 1, true) then return "denied" end
  return "missing"
end

local ifname, what = arg[1], arg[2] or "status"
local asked = false
for _, question in ipairs(supstat.questions) do asked = asked or question == what end
if not ifname or arg[3] or not asked then usage() end
local ok, fields, message = pcall(supstat[what], ifname)
if not ok then usage(ifname .. ": invalid interface name") end
local silent = message == "no answer"

local daemon = supstat.daemons[supstat.questions[what]]
if not fields and not message:match("^connect .* fail$") then
  io.stderr:write(ifname, ": the daemon refused ", what, ": ", message, "\n")
  os.exit(4)
end
if not fields then
  local dir = daemon.directory
  local paths = {dir .. "/" .. ifname}
  if daemon.per_interface_directory then paths[2] = dir .. "-" .. ifname .. "/" .. ifname end
  local seen = {}
  for i, path in ipairs(paths) do seen[i] = look(path) end
  io.stderr:write(ifname, ": ", message, "\n")
  if seen[1] == "missing" and (seen[2] or "missing") == "missing" then
    io.stderr:write("  no control socket at ", table.concat(paths, " or "),
      ": the daemon does not run for ", ifname, ", or its ctrl_interface is elsewhere\n")
  else
    for i, path in ipairs(paths) do
      if seen[i] == "denied" then
        io.stderr:write("  ", path, ": its directory is closed to this user: join the daemon's control group\n")
      elseif seen[i] ~= "missing" then
        io.stderr:write("  ", path, ": a socket is there but this user cannot connect to it: it lacks write ",
          "permission (join the daemon's control group), or no daemon holds the socket any more\n")
      end
    end
  end
  os.exit(1)
end

local names = {}
for name in pairs(fields) do names[#names + 1] = name end
table.sort(names)
if silent then
  io.stderr:write(ifname, ": the daemon is there but did not answer within one second: it is stopped or ",
    "overloaded, or cannot see this process's /tmp (a service's private /tmp)\n")
  os.exit(3)
end
for _, name in ipairs(names) do
  local value = fields[name]
  if type(value) == "table" then
    -- A station (its address) or a row (its number), then its fields.
    io.write(name, "\n")
    local fields_of_station = {}
    for field in pairs(value) do fields_of_station[#fields_of_station + 1] = field end
    table.sort(fields_of_station)
    for _, field in ipairs(fields_of_station) do io.write("  ", field, "=", value[field], "\n") end
  else
    io.write(name, "=", value, "\n")
  end
end
