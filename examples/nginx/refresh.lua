-- For init_worker_by_lua_file: in the first worker only, asks the daemons
-- of all watched interfaces for their status every second, all at once,
-- and keeps each answer in the shared dictionary "supstat" as it comes,
-- where cached.lua finds it. The waiting is done in ngx.sleep, so the
-- worker serves requests meanwhile, with one worker as with many.
--
-- The interfaces are the words of the environment variable
-- SUPSTAT_INTERFACES (nginx.conf: env SUPSTAT_INTERFACES;), wlan0 without.
if ngx.worker.id() ~= 0 then
  return
end
local http = require "supstat_http"

local interfaces = {}
for ifname in (os.getenv("SUPSTAT_INTERFACES") or "wlan0"):gmatch("%S+") do
  interfaces[#interfaces + 1] = ifname
end
local cache = ngx.shared.supstat

local function store(ifname, code, body)
  -- Kept for three periods: a stale answer is dropped, not served.
  cache:set(ifname, code .. " " .. body, 3)
end

local function refresh(premature)
  if premature then
    return
  end
  local pending = {}
  for _, ifname in ipairs(interfaces) do
    local q, code, body = http.query(ifname)
    if q then
      pending[ifname] = q
    else
      store(ifname, code, body)
    end
  end
  -- All are asked at once, so waiting for each in turn takes no longer
  -- than the slowest.
  for ifname, q in pairs(pending) do
    store(ifname, http.answer(http.wait(q, ngx.sleep)))
  end
end

-- init_worker_by_lua cannot sleep: the first round runs in a timer too.
ngx.timer.at(0, refresh)
ngx.timer.every(1, refresh)
