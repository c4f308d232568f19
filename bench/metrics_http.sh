#!/bin/bash
# bench/metrics_http.sh: /metrics through the nginx example (one worker,
# its thread pool) beside the page's /status, for a client link and an
# access point with 1, 16 and 100 stations (each with hostapd's counters),
# against stand-in daemons: p50/p99 ms over BENCH_SCRAPE_REQUESTS requests
# on one connection. Run by bench/run inside run-isolated --net; needs
# SUPSTAT_SOURCE_DIR, SUPSTAT_BUILD_DIR and the http_latency client built
# there.
set -euo pipefail
build=${SUPSTAT_BUILD_DIR:?}
# shellcheck source=../fixtures/nginx-conf.sh
. "${SUPSTAT_SOURCE_DIR:?}/fixtures/nginx-conf.sh"
requests=${BENCH_SCRAPE_REQUESTS:-500}
work=/run/bench-metrics
mkdir -p "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT
ip link set lo up
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
"$build/stand_in_daemon" /var/run/wpa_supplicant/wlan0 \
  --answer-to "$(hex STATUS)=$(hex $'wpa_state=COMPLETED\nbssid=02:00:00:00:01:00\nssid=home\nfreq=2437\n')" \
  --answer-to "$(hex SIGNAL_POLL)=$(hex $'RSSI=-61\nLINKSPEED=144\nFREQUENCY=2437\n')" > /dev/null 2>&1 &
pids+=($!)
nginx_conf "$work/nginx" "$work/error.log" "$SUPSTAT_SOURCE_DIR" "$build" "root root" yes
nginx -e "$work/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
latency() {
  "$build/http_latency" 8080 "$1" 1 "$requests" |
    awk '{ codes = $5; for (i = 6; i <= NF; i++) codes = codes " " $i; printf "%7.2f %7.2f  (%s)", $1, $2, codes }'
}
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:8080/status?ifname=wlan0" && break; sleep 0.05; done
printf "  %-44s %7s %7s\n" "" p50 p99
printf "  %-44s %s\n" "/status?ifname=wlan0" "$(latency '/status?ifname=wlan0')"
for stations in 1 16 100; do
  "$build/stand_in_daemon" /var/run/hostapd/ap0 --stations "$stations" --station-counters \
    --answer-to "$(hex STATUS)=$(hex $'state=ENABLED\nchannel=6\n')" > /dev/null 2>&1 &
  ap=$!
  sleep 0.2
  printf "  %-44s %s\n" "/metrics, the client link and $stations station(s)" "$(latency /metrics)"
  kill "$ap"
  wait "$ap" 2> /dev/null || true
  rm -f /var/run/hostapd/ap0
done
