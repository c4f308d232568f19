-- sse_client.lua URL SECONDS: reads the stream; prints the seconds from
-- each TICK's sending to its arrival, and any other line as it stands.
local ptime = require "posix.time"
local pipe = assert(io.popen("curl -sN --max-time " .. arg[2] .. " '" .. arg[1] .. "'"))
for line in pipe:lines() do
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  local sent = line:match('"text":"TICK (%d+)"')
  if sent then
    print(string.format("tick %.4f", t.tv_sec + t.tv_nsec * 1e-9 - tonumber(sent) / 1e9))
  elseif line ~= "" then
    print(line)
  end
end
