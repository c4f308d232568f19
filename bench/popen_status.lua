-- status(ifname) through the daemon's own command-line client, for
-- comparison: io.popen of wpa_cli, its output parsed in Lua.
local function status(ifname)
  local pipe = io.popen("wpa_cli -i " .. ifname .. " status 2>/dev/null")
  if not pipe then return nil, "connect wpa_supplicant fail" end
  local fields = {}
  for line in pipe:lines() do
    local key, value = line:match("^([^=]*)=(.*)$")
    if key then fields[key] = value end
  end
  pipe:close()
  return fields
end

return status
