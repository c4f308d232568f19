#!/bin/bash
# bench/nginx.sh: the nginx example measured with one worker, against
# stand-in daemons: p50/p99 of a static page, of /status and of a list of
# 100 stations, with 1 and 16 connections; a static page beside 50
# requests to a silent daemon; an event's way from the daemon to the
# client over 200 events, each alone; how often an idle stream wakes the worker. Each
# for this tree (with nginx's thread pool and without it) and, with
# BENCH_BASELINE_SOURCE and BENCH_BASELINE_BUILD (a source tree and the
# directory of its supstat.so), for another's. Run by bench/run inside run-isolated --net (fresh /tmp and
# /run); needs SUPSTAT_SOURCE_DIR, SUPSTAT_BUILD_DIR and the http_latency
# client built there.
set -euo pipefail
build=${SUPSTAT_BUILD_DIR:?}
# shellcheck source=../fixtures/nginx-conf.sh
. "${SUPSTAT_SOURCE_DIR:?}/fixtures/nginx-conf.sh"
requests=${BENCH_HTTP_REQUESTS:-2000}
work=/run/bench-nginx
mkdir -p "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT
ip link set lo up
hex() { od -An -tx1 | tr -d ' \n'; }
daemon() {
  "$build/stand_in_daemon" "$@" > /dev/null 2>&1 &
  pids+=($!)
}
daemon /var/run/wpa_supplicant/wlan0 --answer "$(printf 'wpa_state=COMPLETED\nssid=home\nfreq=2412\n' | hex)"
daemon /var/run/hostapd/ap100 --stations 100
daemon /var/run/wpa_supplicant/silent0
# Ticks 250 ms apart: each event comes alone, as a link's events do.
daemon /var/run/wpa_supplicant/tick0 --monitor --every 250
sleep 0.3

# start SOURCE BUILD POOL: nginx with SOURCE's examples and helpers and
# BUILD's module, one worker, the thread pool when POOL is yes.
start() {
  rm -rf "$work/nginx"
  nginx_conf "$work/nginx" "$work/nginx/error.log" "$1" "$2" "root root" "$3" \
    "    server { listen 127.0.0.1:8083; location = /static { return 200 '{\"hello\":\"1\"}'; } }"
  nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8083/static && return; sleep 0.05; done
  echo "bench/nginx.sh: nginx does not start" >&2
  exit 1
}
stop() {
  kill "$nginx_pid"
  wait "$nginx_pid" 2> /dev/null || true
}

# latency PORT PATH CONNECTIONS: "p50 p99 ms (codes)".
latency() {
  local n=$requests
  [[ $2 == *ap_stations* ]] && n=$((requests / 100))
  "$build/http_latency" "$1" "$2" "$3" "$n" |
    awk '{ codes = $5; for (i = 6; i <= NF; i++) codes = codes " " $i; printf "%7.2f %7.2f  (%s)", $1, $2, codes }'
}

# events: an event's way from the daemon's sending to curl's reading, over
# 200 ticks 250 ms apart: "median worst ms".
events() {
  curl -sN --max-time 50.1 "http://127.0.0.1:8080/events?ifname=tick0" | lua5.1 -e '
    local ptime, delays = require "posix.time", {}
    for line in io.lines() do
      local sent = line:match("TICK (%d+)")
      if sent then
        local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
        delays[#delays + 1] = (t.tv_sec * 1e9 + t.tv_nsec - tonumber(sent)) / 1e6
      end
    end
    table.sort(delays)
    io.write(string.format("%7.2f %7.2f  (%d events)", delays[math.floor((#delays + 1) / 2)], delays[#delays], #delays))' ||
    true
}

# idle: how many times the worker wakes in 10 s while one stream of a
# daemon that sends nothing is open.
idle() {
  daemon /var/run/wpa_supplicant/quiet0 --monitor
  sleep 0.2
  curl -sN --max-time 12 "http://127.0.0.1:8080/events?ifname=quiet0" > /dev/null &
  local client=$! worker
  sleep 1
  worker=$(pgrep -P "$nginx_pid" | head -n 1)
  timeout 10 strace -qq -e trace=epoll_wait -p "$worker" -o "$work/wakes" 2> /dev/null || true
  kill "$client" 2> /dev/null || true
  wait "$client" 2> /dev/null || true
  printf "%d wake-ups in 10 s" "$(grep -c 'epoll_wait' "$work/wakes")"
}

measure() {
  local name=$1
  start "$2" "$3" "$4"
  echo "== $name"
  printf "  %-44s %7s %7s\n" "" p50 p99
  for connections in 1 16; do
    printf "  %-44s %s\n" "static page, $connections connection(s)" "$(latency 8083 /static "$connections")"
    printf "  %-44s %s\n" "/status, $connections connection(s)" "$(latency 8080 '/status?ifname=wlan0' "$connections")"
    printf "  %-44s %s\n" "100 stations, $connections connection(s)" \
      "$(latency 8080 '/status?ifname=ap100&what=ap_stations' "$connections")"
  done
  local waiting=()
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:8080/status?ifname=silent0" &
    waiting+=($!)
  done
  sleep 0.1
  printf "  %-44s %s\n" "static page beside 50 silent requests" "$(BENCH_HTTP_REQUESTS=500 latency 8083 /static 1)"
  wait "${waiting[@]}"
  printf "  %-44s %s\n" "event to client, median and worst ms" "$(events)"
  printf "  %-44s %s\n" "idle stream" "$(idle)"
  stop
}

if [[ -n ${BENCH_BASELINE_SOURCE:-} ]]; then
  measure "baseline ($BENCH_BASELINE_SOURCE)" "$BENCH_BASELINE_SOURCE" "${BENCH_BASELINE_BUILD:?}" no
fi
measure "this tree, without the thread pool" "$SUPSTAT_SOURCE_DIR" "$build" no
measure "this tree, thread_pool supstat threads=16" "$SUPSTAT_SOURCE_DIR" "$build" yes
