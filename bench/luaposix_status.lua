-- status(ifname) written in Lua on luaposix, for comparison: the same
-- exchange with the daemon and the same decoding, in the way a script
-- without the C module would do it.
local socket = require "posix.sys.socket"
local unistd = require "posix.unistd"
local poll = require "posix.poll"

local counter = 0

local function status(ifname)
  local path = "/var/run/wpa_supplicant/" .. ifname
  if not unistd.access(path) then
    path = "/var/run/wpa_supplicant-" .. ifname .. "/" .. ifname
  end
  local fd = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM, 0)
  if not fd then return nil, "connect wpa_supplicant fail" end
  counter = counter + 1
  local client = string.format("/tmp/wpa_ctrl_lua_%d_%d", unistd.getpid(), counter)
  if not socket.bind(fd, {family = socket.AF_UNIX, path = client}) then
    unistd.close(fd)
    return nil, "connect wpa_supplicant fail"
  end
  unistd.chown(client, 101, 101)
  if not socket.connect(fd, {family = socket.AF_UNIX, path = path}) then
    unistd.close(fd)
    os.remove(client)
    return nil, "connect wpa_supplicant fail"
  end
  socket.send(fd, "STATUS")
  local fields = {}
  if poll.rpoll(fd, 1000) == 1 then
    local reply = socket.recv(fd, 4096) or ""
    reply = reply:match("^[^%z]*")
    for key, value in reply:gmatch("([^=]*)=([^\n]*)\n") do fields[key] = value end
  end
  unistd.close(fd)
  os.remove(client)
  return fields
end

return status
