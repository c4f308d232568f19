-- Shared by the benchmarks that bench/run starts (inside the real-peer
-- fixture where it runs them there): the module from the build, the
-- stand-in daemon (fixtures/stand_in.lua), and the daemons to measure
-- against.
local build_dir = assert(os.getenv("SUPSTAT_BUILD_DIR"))
local source_dir = assert(os.getenv("SUPSTAT_SOURCE_DIR"))
package.cpath = build_dir .. "/?.so;" .. package.cpath
package.path = source_dir .. "/bench/?.lua;" .. source_dir .. "/fixtures/?.lua;" .. source_dir .. "/test/?.lua;"
  .. package.path

local stand_in = require "stand_in"
local supstat = require "supstat"

local DAEMON_DIR = require("cases").DAEMON_DIR
local scene = {build_dir = build_dir, supstat = supstat, DAEMON_DIR = DAEMON_DIR}

-- Starts the stand-in daemon as interface bench0, answering with what the
-- real daemon says, or with a reply of the same shape when there is none.
-- Returns it, the targets {name, ifname} to measure against, and the reply.
function scene.start()
  local real_ifname = os.getenv("SUPSTAT_PEER_IFNAME")
  local reply = "wpa_state=COMPLETED\n"
  if real_ifname then
    local lines = {}
    for k, v in pairs(assert(supstat.status(real_ifname))) do lines[#lines + 1] = k .. "=" .. v .. "\n" end
    reply = table.concat(lines)
  else
    for i = 1, 18 do reply = reply .. string.format("field%02d=value of field %d\n", i, i) end
  end
  local daemon = stand_in.start(DAEMON_DIR .. "/bench0", "--answer", stand_in.reply_file(reply))
  local targets = {{"stand-in daemon", "bench0"}}
  if real_ifname then targets[2] = {"wpa_supplicant", real_ifname} end
  return daemon, targets, reply
end

-- The value at share p (0.25, 0.5, 0.99 ...) of `sorted`, a sorted list.
function scene.percentile(sorted, p)
  return sorted[math.max(1, math.ceil(#sorted * p))]
end

-- The status() of the build BENCH_BASELINE_MODULE names, or nil. Both
-- builds register their objects' metatables under the same names, so the
-- baseline's opener takes them over: this build's opener runs again after
-- it, and this build's objects keep their own methods.
function scene.baseline_status()
  local baseline = os.getenv("BENCH_BASELINE_MODULE")
  if not baseline or baseline == "" then return nil end
  local status = assert(package.loadlib(baseline, "luaopen_supstat"))().status
  assert(package.loadlib(build_dir .. "/supstat.so", "luaopen_supstat"))()
  return status
end

-- Stops what start started.
function scene.finish()
  stand_in.stop_all()
  os.remove(DAEMON_DIR .. "/bench0")
end

return scene
