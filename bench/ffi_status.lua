-- status(ifname) written in LuaJIT's FFI, for comparison: what a LuaJIT user
-- could do without the C module. The fewest system calls (socket, connect,
-- getrandom, bind, send, setsockopt, recv, close, unlink: no ownership
-- change, so only a daemon running as root can answer) and a table sized
-- ahead for the reply's lines. LuaJIT only; x86-64 and other 64-bit Linux.
local ffi = require "ffi"
local table_new = require "table.new"

ffi.cdef [[
typedef unsigned short sa_family_t;
struct sockaddr_un { sa_family_t sun_family; char sun_path[108]; };
struct timeval_ffi { long tv_sec; long tv_usec; };
int socket(int domain, int type, int protocol);
int connect(int fd, const void *address, unsigned length);
int bind(int fd, const void *address, unsigned length);
long send(int fd, const void *buffer, size_t length, int flags);
long recv(int fd, void *buffer, size_t length, int flags);
int setsockopt(int fd, int level, int name, const void *value, unsigned length);
long getrandom(void *buffer, size_t length, unsigned flags);
int close(int fd);
int unlink(const char *path);
]]

local C = ffi.C
local AF_UNIX, SOCK_DGRAM, SOCK_CLOEXEC = 1, 2, 0x80000
local SOL_SOCKET, SO_RCVTIMEO = 1, 20
local MSG_DONTWAIT, MSG_NOSIGNAL = 0x40, 0x4000
local GRND_NONBLOCK = 1
local ADDRESS_SIZE = ffi.sizeof("struct sockaddr_un")

local daemon = ffi.new("struct sockaddr_un")
local client = ffi.new("struct sockaddr_un")
local number = ffi.new("int32_t[1]")
local limit = ffi.new("struct timeval_ffi", 1, 0)
local reply = ffi.new("char[4097]")

local function set_path(address, path)
  ffi.fill(address, ADDRESS_SIZE)
  address.sun_family = AF_UNIX
  ffi.copy(address.sun_path, path)
end

local function status(ifname)
  local fd = C.socket(AF_UNIX, SOCK_DGRAM + SOCK_CLOEXEC, 0)
  if fd < 0 then return nil, "connect wpa_supplicant fail" end
  set_path(daemon, "/var/run/wpa_supplicant/" .. ifname)
  if C.connect(fd, daemon, ADDRESS_SIZE) ~= 0 then
    set_path(daemon, "/var/run/wpa_supplicant-" .. ifname .. "/" .. ifname)
    if C.connect(fd, daemon, ADDRESS_SIZE) ~= 0 then
      C.close(fd)
      return nil, "connect wpa_supplicant fail"
    end
  end
  C.getrandom(number, 4, GRND_NONBLOCK)
  local path = "/tmp/wpa_ctrl_" .. number[0]
  set_path(client, path)
  if C.bind(fd, client, ADDRESS_SIZE) ~= 0 then
    C.close(fd)
    return nil, "connect wpa_supplicant fail"
  end
  local received = -1
  if C.send(fd, "STATUS", 6, MSG_DONTWAIT + MSG_NOSIGNAL) == 6 then
    C.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, limit, ffi.sizeof(limit))
    received = tonumber(C.recv(fd, reply, 4096, 0))
  end
  C.close(fd)
  C.unlink(path)
  if received <= 0 then return {} end
  local text = ffi.string(reply, received)
  local lines = 0
  for _ in text:gmatch("\n") do lines = lines + 1 end
  local fields = table_new(0, lines)
  local position = 1
  while true do
    local equals = text:find("=", position, true)
    if not equals then break end
    local line_feed = text:find("\n", equals + 1, true)
    if not line_feed then break end
    fields[text:sub(position, equals - 1)] = text:sub(equals + 1, line_feed - 1)
    position = line_feed + 1
  end
  return fields
end

return status
