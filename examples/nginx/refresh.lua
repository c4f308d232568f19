-- For init_worker_by_lua_file: in the first worker only, asks the daemon
-- of each watched interface for its status every second and keeps the
-- answer in the shared dictionary "supstat", where cached.lua finds it. A
-- stopped daemon then stalls that one worker while the others answer from
-- the cache. (OpenResty's privileged agent, a process that serves no
-- requests, would be the better place; Debian's nginx lacks the core patch
-- it needs.) With worker_processes 1 the refresh stalls the only worker.
--
-- The interfaces are the words of the environment variable
-- SUPSTAT_INTERFACES (nginx.conf: env SUPSTAT_INTERFACES;), wlan0 without.
if ngx.worker.id() ~= 0 then
  return
end
local cjson = require "cjson"
local http = require "supstat_http"

local interfaces = {}
for ifname in (os.getenv("SUPSTAT_INTERFACES") or "wlan0"):gmatch("%S+") do
  interfaces[#interfaces + 1] = ifname
end
local cache = ngx.shared.supstat

local function refresh(premature)
  if premature then
    return
  end
  for _, ifname in ipairs(interfaces) do
    local code, body = http.response(ifname)
    -- Kept for three periods: a stale answer is dropped, not served.
    cache:set(ifname, code .. " " .. cjson.encode(body), 3)
  end
end

ngx.timer.at(0, refresh)
ngx.timer.every(1, refresh)
