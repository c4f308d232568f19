-- What the module gives, as Prometheus's text exposition format (0.0.4):
-- the answer of every web host's /metrics. Plain Lua 5.1 to 5.4 and
-- LuaJIT, needing nothing beyond the supstat module.
--
--   local metrics = require "supstat_metrics"
--   local body = metrics.scrape()                  -- threads, CGI: waits in supstat.wait
--   local body = metrics.scrape({wait = sleeping}) -- event loops: see `wait` below
--   -- send it with metrics.HEADERS
--
-- One scrape asks each interface's daemon each of its questions once, all
-- at once, and ends, its text written, within `budget` seconds (0.9 unless
-- given, so that it fits a scrape every second and its timeout) whatever
-- the daemons do: the questions have the budget less what writing took
-- the last time, and one still unanswered then is taken for the daemon's
-- silence. A daemon that cannot be reached or stays silent is supstat_up
-- 0, never a missing scrape, and its silence never looks like zero
-- stations: what it did not say is left out (no frequency or channel of
-- 0 either). An interface this process scraped that no daemon lists any
-- more (a hostapd stopped, its socket gone; a wpa_supplicant killed, its
-- socket stale) stays supstat_up 0 for metrics.REMEMBER seconds (an hour),
-- at most metrics.REMEMBERED of them: its alert fires, and clears when it
-- is back or forgotten. Label values are valid UTF-8: any other byte is
-- written as \xNN.
--
-- The series (labels: interface, and station, bssid, daemon, question,
-- state, ssid, event where named):
--   supstat_up{daemon,interface}                            1 answered, 0 not
--   supstat_question_duration_seconds{daemon,interface,question}
--   supstat_scrape_duration_seconds
--   supstat_client_state_info{interface,state}              wpa_supplicant's wpa_state
--   supstat_client_info{interface,bssid,ssid}               the network it is on
--   supstat_client_signal_dbm, _link_speed_bytes_per_second, _frequency_hertz{interface}
--   supstat_networks_in_range{interface}
--   supstat_network_signal_dbm{interface,bssid}             the NETWORKS_MOST strongest
--   supstat_ap_state_info{interface,state}                  hostapd's state
--   supstat_ap_channel{interface}, supstat_ap_stations{interface}
--   supstat_station_signal_dbm, _inactive_seconds{interface,station}
--   supstat_station_connected_seconds_total, _receive_bytes_total,
--     _transmit_bytes_total, _receive_packets_total,
--     _transmit_packets_total{interface,station}
--   supstat_station_receive_rate_bytes_per_second,
--     _transmit_rate_bytes_per_second{interface,station}  the last frames' rates
--   supstat_list_cut{daemon,interface,question}             1 where a list's limit cut it
--   supstat_events_total{daemon,interface,event}            where the host counts events
-- A router with N stations on its access points makes 9 series a
-- station, and some 30 besides.
--
-- options (all optional):
--   interfaces  {wpa_supplicant = {...}, hostapd = {...}}: the interfaces
--               to ask; every one supstat.interfaces() lists otherwise
--   wait        function(queries, most) -> seconds: waits until one of the
--               queries may have moved, at most `most` seconds, and gives
--               the time it took; supstat.wait (which blocks) unless
--               given: an event loop passes one that sleeps in the loop
--   budget      the seconds a scrape may take (0.9)
--   gone        {daemon, ifname} rows told as supstat_up 0: what
--               metrics.remember gave (a scrape without `interfaces`
--               remembers by itself)
--   clock       function() -> seconds: supstat.clock unless given
--   events      counts[daemon][ifname][event name]: the host's counts of
--               events (metrics.count_event)
local supstat = require "supstat"

local metrics = {
  CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8",
  -- The most networks in range given a series of their own, the
  -- strongest first.
  NETWORKS_MOST = 32,
  BUDGET = 0.9,
  -- An interface gone from supstat.interfaces() is told as supstat_up 0
  -- this many seconds; at most this many are remembered (the oldest go).
  REMEMBER = 3600,
  REMEMBERED = 256,
  -- The most event names of an interface given series of their own; the
  -- rest are counted as OTHER_EVENTS.
  EVENT_NAMES = 64,
  OTHER_EVENTS = "(others)",
}
metrics.HEADERS = {["Content-Type"] = metrics.CONTENT_TYPE, ["Cache-Control"] = "no-store"}

-- The questions a scrape asks each daemon's interfaces.
local ASKED = {
  wpa_supplicant = {"status", "signal", "scan_results"},
  hostapd = {"ap_status", "ap_stations"},
}

-- Every family, in the order the text gives them: name, type, help.
local FAMILIES = {
  {"supstat_up", "gauge", "Whether the interface's daemon answered every question of the scrape in time."},
  {"supstat_question_duration_seconds", "gauge",
    "How long the question took in the scrape, from its asking to its answer."},
  {"supstat_scrape_duration_seconds", "gauge",
    "How long the scrape took, its questions asked at once and its text written."},
  {"supstat_client_state_info", "gauge", "wpa_supplicant's state of the client link (wpa_state)."},
  {"supstat_client_info", "gauge", "The network the client link is on."},
  {"supstat_client_signal_dbm", "gauge", "The client link's signal (SIGNAL_POLL RSSI)."},
  {"supstat_client_link_speed_bytes_per_second", "gauge", "The client link's speed (SIGNAL_POLL LINKSPEED)."},
  {"supstat_client_frequency_hertz", "gauge", "The client link's frequency."},
  {"supstat_networks_in_range", "gauge", "The networks in range of the client link's radio (its last scan)."},
  {"supstat_network_signal_dbm", "gauge", "A network in range's signal, for the strongest of them."},
  {"supstat_ap_state_info", "gauge", "hostapd's state of the access point."},
  {"supstat_ap_channel", "gauge", "The access point's channel."},
  {"supstat_ap_stations", "gauge", "The stations of the access point."},
  {"supstat_station_signal_dbm", "gauge", "A station's signal."},
  {"supstat_station_inactive_seconds", "gauge", "How long the station has been inactive."},
  {"supstat_station_connected_seconds_total", "counter", "How long the station has been connected."},
  {"supstat_station_receive_bytes_total", "counter", "Bytes the access point received from the station."},
  {"supstat_station_transmit_bytes_total", "counter", "Bytes the access point sent the station."},
  {"supstat_station_receive_packets_total", "counter", "Packets the access point received from the station."},
  {"supstat_station_transmit_packets_total", "counter", "Packets the access point sent the station."},
  {"supstat_station_receive_rate_bytes_per_second", "gauge", "The rate of the last frames from the station."},
  {"supstat_station_transmit_rate_bytes_per_second", "gauge", "The rate of the last frames to the station."},
  {"supstat_list_cut", "gauge", "Whether one of the module's list limits cut the question's answer."},
  {"supstat_events_total", "counter", "The daemon's events, by name, since the host began counting."},
}

-- Bytes that are no part of valid UTF-8 in `text` written as \xNN, the
-- rest as it is.
local function valid_utf8(text)
  if not text:find("[\128-\255]") then return text end
  local out, i, n = {}, 1, #text
  while i <= n do
    local c = text:byte(i)
    local length = c < 0x80 and 1 or (c >= 0xC2 and c <= 0xDF) and 2 or (c >= 0xE0 and c <= 0xEF) and 3
      or (c >= 0xF0 and c <= 0xF4) and 4 or 0
    local ok = length > 0 and i + length - 1 <= n
    for k = i + 1, ok and i + length - 1 or i do
      local b = text:byte(k)
      ok = ok and b >= 0x80 and b <= 0xBF
    end
    if ok and length == 3 then
      local b = text:byte(i + 1)
      ok = not (c == 0xE0 and b < 0xA0) and not (c == 0xED and b > 0x9F)
    elseif ok and length == 4 then
      local b = text:byte(i + 1)
      ok = not (c == 0xF0 and b < 0x90) and not (c == 0xF4 and b > 0x8F)
    end
    if ok then
      out[#out + 1] = text:sub(i, i + length - 1)
      i = i + length
    else
      out[#out + 1] = string.format("\\x%02X", c)
      i = i + 1
    end
  end
  return table.concat(out)
end

-- A label's value as the format writes it.
local function escaped(value)
  return (valid_utf8(tostring(value)):gsub("\\", "\\\\"):gsub("\n", "\\n"):gsub('"', '\\"'))
end

-- A number as the format writes it, or nil for what is none (a text that
-- begins with one, "65 mcs 7" as hostapd writes a rate, is that number).
local function number(text, scale)
  local value = tonumber(text) or tonumber(type(text) == "string" and text:match("^%s*(%-?[%d.]+)%f[^%d.]") or nil)
  if not value or value ~= value then return nil end
  value = value * (scale or 1)
  if value == math.floor(value) and math.abs(value) < 2 ^ 53 then return string.format("%d", value) end
  return string.format("%.9g", value)
end

-- The samples of a scrape, by family: sample(family, labels, value) adds
-- one; `labels` a list of {name, value}.
local function new_samples()
  local by_family = {}
  for _, family in ipairs(FAMILIES) do by_family[family[1]] = {} end
  -- A scrape names the same interfaces and stations again and again:
  -- each value is escaped once.
  local escapes = {}
  -- The text of `labels` ({name, value} pairs), braces and all.
  local function labels_text(labels)
    local parts = {}
    for i, label in ipairs(labels) do
      local text = escapes[label[2]]
      if not text then
        text = escaped(label[2])
        escapes[label[2]] = text
      end
      parts[i] = label[1] .. '="' .. text .. '"'
    end
    return parts[1] and "{" .. table.concat(parts, ",") .. "}" or ""
  end
  -- `labels` a list of pairs, or their text as labels_text gives it.
  local function sample(family, labels, value)
    if value == nil then return end
    local lines = assert(by_family[family], family)
    lines[#lines + 1] = family .. (type(labels) == "string" and labels or labels_text(labels)) .. " " .. value
  end
  local function text()
    local out = {}
    for _, family in ipairs(FAMILIES) do
      local lines = by_family[family[1]]
      if lines[1] then
        out[#out + 1] = "# HELP " .. family[1] .. " " .. family[3] .. "\n# TYPE " .. family[1] .. " " .. family[2]
          .. "\n" .. table.concat(lines, "\n")
      end
    end
    return table.concat(out, "\n") .. "\n"
  end
  return sample, text, labels_text
end

-- Asks every question of `asked` ({daemon, ifname, question} rows) at
-- once and waits for them all with `wait`: each row's results and the
-- seconds it took, and the seconds of the whole.
local function ask_all(asked, wait, budget, clock)
  local queries, pending, elapsed = {}, {}, 0
  local start = clock()
  for i, row in ipairs(asked) do
    local asked_at = clock()
    local q, message = supstat.query(row[2], row[3])
    if q then
      queries[#queries + 1] = q
      pending[#pending + 1] = {q, row, asked_at}
    else
      row.results, row.seconds = {nil, message}, clock() - asked_at
    end
    asked[i] = row
  end
  while pending[1] do
    local still = {}
    for _, entry in ipairs(pending) do
      local results = {entry[1]:result()}
      if results[1] ~= nil or results[2] ~= nil then
        entry[2].results, entry[2].seconds = results, clock() - entry[3]
      else
        still[#still + 1] = entry
      end
    end
    pending = still
    elapsed = math.max(elapsed, clock() - start)
    if pending[1] and elapsed >= budget then
      -- Unanswered within the scrape's time: silent, as the daemon's own
      -- second would have said.
      for _, entry in ipairs(pending) do
        entry[2].results, entry[2].seconds = {{}, "no answer"}, clock() - entry[3]
      end
      pending = {}
    elseif pending[1] then
      local waited = {}
      for i, entry in ipairs(pending) do waited[i] = entry[1] end
      elapsed = elapsed + wait(waited, budget - elapsed)
    end
  end
  for _, q in ipairs(queries) do q:close() end
end

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- The samples of one wpa_supplicant interface's answers.
local function client_samples(sample, ifname, answers)
  local label = {{"interface", ifname}}
  local status = answers.status
  if status and status[1] then
    local fields = status[1]
    if fields.wpa_state then sample("supstat_client_state_info", {label[1], {"state", fields.wpa_state}}, 1) end
    if fields.bssid then
      sample("supstat_client_info", {label[1], {"bssid", fields.bssid}, {"ssid", fields.ssid or ""}}, 1)
    end
    -- A wired link's 0 is no frequency.
    if fields.freq ~= "0" then sample("supstat_client_frequency_hertz", label, number(fields.freq, 1e6)) end
  end
  local signal = answers.signal
  if signal and signal[1] then
    sample("supstat_client_signal_dbm", label, number(signal[1].RSSI))
    sample("supstat_client_link_speed_bytes_per_second", label, number(signal[1].LINKSPEED, 125000))
  end
  local range = answers.scan_results
  if range and range[1] and range[2] ~= "no answer" then
    sample("supstat_networks_in_range", label, count(range[1]))
    local strongest = {}
    for bssid, network in pairs(range[1]) do
      local level = tonumber(network.level)
      if level then strongest[#strongest + 1] = {bssid, level} end
    end
    table.sort(strongest, function(a, b) return a[2] > b[2] or (a[2] == b[2] and a[1] < b[1]) end)
    for i = 1, math.min(#strongest, metrics.NETWORKS_MOST) do
      sample("supstat_network_signal_dbm", {label[1], {"bssid", strongest[i][1]}}, number(strongest[i][2]))
    end
  end
end

local STATION_SERIES = {
  {"supstat_station_signal_dbm", "signal"},
  {"supstat_station_inactive_seconds", "inactive_msec", 1e-3},
  {"supstat_station_connected_seconds_total", "connected_time"},
  {"supstat_station_receive_bytes_total", "rx_bytes"},
  {"supstat_station_transmit_bytes_total", "tx_bytes"},
  {"supstat_station_receive_packets_total", "rx_packets"},
  {"supstat_station_transmit_packets_total", "tx_packets"},
  -- hostapd gives a rate in 100 kbit/s (12,500 bytes/s), its first word.
  {"supstat_station_receive_rate_bytes_per_second", "rx_rate_info", 12500},
  {"supstat_station_transmit_rate_bytes_per_second", "tx_rate_info", 12500},
}

-- The samples of one hostapd interface's answers.
local function access_point_samples(sample, ifname, answers, labels_text)
  local label = {{"interface", ifname}}
  local status = answers.ap_status
  if status and status[1] then
    if status[1].state then sample("supstat_ap_state_info", {label[1], {"state", status[1].state}}, 1) end
    if status[1].channel ~= "0" then sample("supstat_ap_channel", label, number(status[1].channel)) end
  end
  local stations = answers.ap_stations
  if stations and stations[1] and stations[2] ~= "no answer" then
    sample("supstat_ap_stations", label, count(stations[1]))
    local addresses = {}
    for address in pairs(stations[1]) do addresses[#addresses + 1] = address end
    table.sort(addresses)
    for _, address in ipairs(addresses) do
      local station = stations[1][address]
      local labels = labels_text({label[1], {"station", address}})
      for _, series in ipairs(STATION_SERIES) do
        sample(series[1], labels, number(station[series[2]], series[3]))
      end
    end
  end
end

-- Counts an event `text` (a monitor's read()) of `daemon`'s `ifname` in
-- `counts` (options.events), by parse_event's name.
-- At most metrics.EVENT_NAMES names an interface; the rest are counted as
-- metrics.OTHER_EVENTS.
function metrics.count_event(counts, daemon, ifname, text)
  local name = supstat.parse_event(text)
  if not name then return end
  counts[daemon] = counts[daemon] or {}
  counts[daemon][ifname] = counts[daemon][ifname] or {}
  local by_name = counts[daemon][ifname]
  if not by_name[name] then
    local names = 0
    for _ in pairs(by_name) do names = names + 1 end
    if names >= metrics.EVENT_NAMES then name = metrics.OTHER_EVENTS end
  end
  by_name[name] = (by_name[name] or 0) + 1
end

-- The interfaces this process scraped, by "daemon ifname": {daemon,
-- ifname, seen (os.time() of the last scrape that found it)}; and how long
-- the last scrape's writing took.
local remembered, remembered_count, last_writing = {}, 0, 0.075

-- Remembers the interfaces of `found` (as supstat.interfaces() gives
-- them), forgets the oldest beyond REMEMBERED and those gone longer than
-- REMEMBER, and gives those gone: {daemon, ifname} rows, in order, for
-- options.gone. A scrape without options.interfaces does this itself; a
-- host that lists the interfaces (or scrapes in another Lua state, as
-- nginx's pool) calls it where it keeps its state.
function metrics.remember(found)
  local now, listed = os.time(), {}
  for _, daemon in ipairs(supstat.daemons) do
    for _, ifname in ipairs(found[daemon.name] or {}) do
      local key = daemon.name .. " " .. ifname
      listed[key] = true
      if not remembered[key] then remembered_count = remembered_count + 1 end
      remembered[key] = {daemon.name, ifname, now}
    end
  end
  local gone = {}
  for key, entry in pairs(remembered) do
    if now - entry[3] > metrics.REMEMBER then
      remembered[key] = nil
      remembered_count = remembered_count - 1
    elseif not listed[key] then
      gone[#gone + 1] = entry
    end
  end
  table.sort(gone, function(a, b) return a[3] > b[3] or (a[3] == b[3] and a[1] .. a[2] < b[1] .. b[2]) end)
  while remembered_count > metrics.REMEMBERED and gone[1] do
    local oldest = table.remove(gone)
    remembered[oldest[1] .. " " .. oldest[2]] = nil
    remembered_count = remembered_count - 1
  end
  table.sort(gone, function(a, b) return a[1] .. " " .. a[2] < b[1] .. " " .. b[2] end)
  return gone
end

function metrics.scrape(options)
  options = options or {}
  local wait = options.wait or supstat.wait
  local clock = options.clock or supstat.clock
  local start = clock()
  local found = options.interfaces or supstat.interfaces()
  local gone = options.gone or (options.interfaces and {} or metrics.remember(found))
  local budget = options.budget or metrics.BUDGET
  -- Twice what writing took the last time is kept for it (0.15 s before
  -- the first): a busy machine's processor writes slower.
  budget = math.max(budget / 2, budget - 2 * last_writing)
  local asked = {}
  for _, daemon in ipairs(supstat.daemons) do
    local ifnames = {}
    for _, ifname in ipairs(found[daemon.name] or {}) do ifnames[#ifnames + 1] = ifname end
    table.sort(ifnames)
    for _, ifname in ipairs(ifnames) do
      for _, question in ipairs(ASKED[daemon.name] or {}) do
        asked[#asked + 1] = {daemon.name, ifname, question}
      end
    end
  end
  ask_all(asked, wait, budget, clock)
  local written = clock()
  local sample, text, labels_text = new_samples()
  -- Each interface's answers, by question, in the order asked.
  local interfaces, answers = {}, {}
  for _, row in ipairs(asked) do
    local key = row[1] .. " " .. row[2]
    if not answers[key] then
      answers[key] = {}
      interfaces[#interfaces + 1] = {row[1], row[2], key}
    end
    answers[key][row[3]] = row.results
    local labels = {{"daemon", row[1]}, {"interface", row[2]}, {"question", row[3]}}
    sample("supstat_question_duration_seconds", labels, number(row.seconds))
    if row.results[2] == "cut" then sample("supstat_list_cut", labels, 1) end
  end
  for _, interface in ipairs(interfaces) do
    local daemon, ifname, by_question = interface[1], interface[2], answers[interface[3]]
    local up = 1
    for _, results in pairs(by_question) do
      -- Reached and not silent: a refusal is an answer.
      if (results[1] == nil and results[2] == supstat.daemons[daemon].connect_failure)
          or results[2] == "no answer" then
        up = 0
      end
    end
    sample("supstat_up", {{"daemon", daemon}, {"interface", ifname}}, up)
    if daemon == "wpa_supplicant" then client_samples(sample, ifname, by_question) end
    if daemon == "hostapd" then access_point_samples(sample, ifname, by_question, labels_text) end
  end
  -- Gone from the daemons' lists since this process scraped them.
  for _, entry in ipairs(gone) do sample("supstat_up", {{"daemon", entry[1]}, {"interface", entry[2]}}, 0) end
  for daemon, by_ifname in pairs(options.events or {}) do
    for ifname, by_name in pairs(by_ifname) do
      for name, n in pairs(by_name) do
        sample("supstat_events_total", {{"daemon", daemon}, {"interface", ifname}, {"event", name}}, number(n))
      end
    end
  end
  sample("supstat_scrape_duration_seconds", {}, "%DURATION%")
  local body = text()
  local now = clock()
  last_writing = now - written
  if last_writing < 0.01 then last_writing = 0.01 end
  -- The whole scrape's time, its writing all but this one number.
  return (body:gsub("%%DURATION%%", number(now - start) or "0", 1))
end

return metrics
