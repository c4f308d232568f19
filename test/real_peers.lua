-- The real daemons for the specs tagged real_peers, which run inside
-- fixtures/with-real-peers: wpa_supplicant's own client for reference
-- answers, and more wpa_supplicant daemons on the spare veth ends, each
-- authenticating to the fixture's hostapd.
local unistd = require "posix.unistd"
local fcntl = require "posix.fcntl"
local signal = require "posix.signal"
local wait = require "posix.sys.wait"
local ptime = require "posix.time"
local assert = require "luassert"
local helper = require "spec_helper"

-- Unset outside the fixture, where the specs that use them are filtered
-- out by their tag but still loaded.
local cases = require "cases"

local peers = {
  dir = os.getenv("SUPSTAT_PEERS_DIR"),
  ifname = os.getenv("SUPSTAT_PEER_IFNAME"),
  pid = tonumber(os.getenv("SUPSTAT_PEER_PID")),
  daemon_dir = cases.DAEMON_DIR,
}

-- The setpriv arguments that run a command as `uid` (and the same gid;
-- 101 for true) with what the wired driver needs: raw packets and
-- interface settings.
local function as_user(uid)
  if not uid then return {}, nil end
  uid = uid == true and 101 or uid
  return {"--reuid=" .. uid, "--regid=" .. uid, "--clear-groups",
    "--inh-caps=+net_raw,+net_admin", "--ambient-caps=+net_raw,+net_admin"}, uid
end

peers.fields_of = cases.fields_of

-- What `wpa_cli status` prints for the daemon of `ifname` whose control
-- directory is `ctrl_dir`, as fields; `as_101` runs wpa_cli as uid 101
-- (or as that uid, when a number).
function peers.wpa_cli_status(ifname, ctrl_dir, as_101)
  local command = string.format("wpa_cli -p %s -i %s status", ctrl_dir, ifname)
  if as_101 then command = "setpriv " .. table.concat((as_user(as_101)), " ") .. " " .. command end
  local output = helper.run(command)
  return peers.fields_of(output), output
end

-- The last lines of a log: the fixture's directory goes with the test.
local function tail(path)
  local file = io.open(path)
  if not file then return "(none)" end
  local lines = {}
  for line in file:lines() do
    lines[#lines + 1] = line
    if #lines > 40 then table.remove(lines, 1) end
  end
  file:close()
  return table.concat(lines, "\n")
end

-- Waits up to 30 s for the daemon of `ifname` to authenticate. A
-- supplicant whose EAPOL-Start went unanswered sends the next one only
-- after its start period, 30 s, so every 10 s without an answer it is
-- made to start again (wpa_cli logoff, then logon).
function peers.wait_completed(ifname, ctrl_dir, as_101)
  for try = 1, 300 do
    if peers.wpa_cli_status(ifname, ctrl_dir, as_101).wpa_state == "COMPLETED" then return true end
    if try % 100 == 0 then
      io.stderr:write(ifname, " not authenticated after ", try / 10, " s: asked to start again\n")
      for _, step in ipairs({"logoff", "logon"}) do
        local command = string.format("wpa_cli -p %s -i %s %s", ctrl_dir, ifname, step)
        if as_101 then command = "setpriv " .. table.concat((as_user(as_101)), " ") .. " " .. command end
        helper.run(command)
      end
    end
    ptime.nanosleep({tv_sec = 0, tv_nsec = 100000000})
  end
  return nil, string.format("%s did not authenticate within 30 s\n--- its log:\n%s\n--- hostapd's log:\n%s",
    ifname, tail(peers.dir .. "/" .. ifname .. ".log"), tail(peers.dir .. "/hostapd.log"))
end

-- Starts wpa_supplicant on `ifname` with its control directory `ctrl_dir`
-- (made here, owned by 101 when `as_101`, or by that uid when a number),
-- and returns it once it has authenticated; `debug` adds -d (its log, in
-- peers.dir/IFNAME.log, then tells of each monitor attached and detached).
function peers.start_supplicant(ifname, ctrl_dir, as_101, debug)
  local config = string.format("%s/%s.conf", peers.dir, ifname)
  local network = assert(io.open(peers.dir .. "/network.conf")):read("*a")
  local file = assert(io.open(config, "w"))
  file:write("ctrl_interface=", ctrl_dir, "\n", network)
  file:close()
  local setpriv_args, uid = as_user(as_101)
  local owner = as_101 and string.format("-o %d -g %d ", uid, uid) or ""
  local made = os.execute("install -d -m 0750 " .. owner .. ctrl_dir)
  assert(made == 0 or made == true, "cannot make " .. ctrl_dir)

  local program, args = "wpa_supplicant", {"-D", "wired", "-i", ifname, "-c", config}
  if debug then args[#args + 1] = "-d" end
  if as_101 then
    program = "setpriv"
    local all = {}
    for _, arg in ipairs(setpriv_args) do all[#all + 1] = arg end
    all[#all + 1] = "wpa_supplicant"
    for _, arg in ipairs(args) do all[#all + 1] = arg end
    args = all
  end
  local log = assert(fcntl.open(string.format("%s/%s.log", peers.dir, ifname),
    fcntl.O_WRONLY + fcntl.O_CREAT + fcntl.O_TRUNC, 420))
  local pid = assert(unistd.fork())
  if pid == 0 then
    unistd.dup2(log, 1)
    unistd.dup2(log, 2)
    unistd.execp(program, args)
    unistd._exit(127)
  end
  unistd.close(log)
  local daemon = {pid = pid, ifname = ifname, ctrl_dir = ctrl_dir}
  local completed, failure = peers.wait_completed(ifname, ctrl_dir, as_101)
  if not completed then
    peers.stop(daemon)
    error(failure, 2)
  end
  return daemon
end

-- Stops a daemon started here by its pid (SIGTERM, or `how`) and reaps it.
function peers.stop(daemon, how)
  if daemon.stopped then return end
  signal.kill(daemon.pid, signal.SIGCONT)
  signal.kill(daemon.pid, how or signal.SIGTERM)
  wait.wait(daemon.pid)
  daemon.stopped = true
end

return peers
