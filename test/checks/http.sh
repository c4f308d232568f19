# shellcheck shell=bash
# Sourced by the checks of the web-server examples, which define fail():
# the time window of a request that waits out the limit, expect(), and
# expect_contract(), which checks a host against every row of cases.http.

# The window a call that waits out the limit is allowed: "LOW HIGH" seconds.
window=$(lua5.1 -e "package.path = '${SUPSTAT_SOURCE_DIR:?}/test/?.lua;' .. package.path
  local cases = require 'cases' print(string.format('%.2f %.2f', cases.request_window(cases.LIMIT)))")

# expect URL CODE BODY [LONGEST]: one request, its status and its body (a
# JSON object compared key by key, unless the caller set exact_bodies=yes;
# any other text as it stands), and that it took no more than LONGEST
# seconds, as curl measures it.
expect() {
  local url=$1 code=$2 body=$3 longest=${4:-5} got took text
  got=$(curl -s -w '\n%{time_total}\n%{http_code}' "$url") || fail "$url: no answer"
  took=${got%$'\n'*}
  took=${took##*$'\n'}
  text=${got%$'\n'*$'\n'*}
  text=${text%$'\n'}
  [[ ${got##*$'\n'} == "$code" ]] || fail "$url: status ${got##*$'\n'}, expected $code: $text"
  if [[ $body == \{* && ${exact_bodies:-no} != yes ]]; then
    [[ $(GOT=$text WANT=$body lua5.1 -e "
      package.path = '${SUPSTAT_SOURCE_DIR:?}/test/?.lua;' .. package.path
      local cjson, cases = require 'cjson', require 'cases'
      print(cases.show(cjson.decode(os.getenv('GOT'))) == cases.show(cjson.decode(os.getenv('WANT'))))") == true ]] ||
      fail "$url: body $text, expected $body"
  else
    [[ $text == "$body" ]] || fail "$url: body $text, expected $body"
  fi
  (( $(echo "$took <= $longest" | bc) )) || fail "$url: took $took s, more than $longest s"
  echo "$url: $code $text (${took:0:5} s)"
}

# The reply of the daemon at wlan0 that cases.http expects.
http_daemon_reply=$(lua5.1 -e "package.path = '${SUPSTAT_SOURCE_DIR:?}/test/?.lua;' .. package.path
  io.write(require('cases').http_daemon_reply)"; echo .)
http_daemon_reply=${http_daemon_reply%.}

# expect_contract BASE: every row of cases.http, each as BASE?QUERY; a row
# that waits for a silent daemon within the request window.
expect_contract() {
  local base=$1 query code body
  while IFS='|' read -r query code body; do
    if [[ $code == 504 ]]; then
      expect "$base${query:+?$query}" "$code" "$body" "${window#* }"
    else
      expect "$base${query:+?$query}" "$code" "$body"
    fi
  done < <(lua5.1 -e "
    package.path = '${SUPSTAT_SOURCE_DIR:?}/test/?.lua;' .. package.path
    local cjson, cases = require 'cjson', require 'cases'
    for _, row in ipairs(cases.http) do print(row[1] .. '|' .. row[2] .. '|' .. cjson.encode(row[3])) end")
}

# contract_body QUERY: the body cases.http expects for QUERY, as JSON.
contract_body() {
  QUERY=$1 lua5.1 -e "
    package.path = '${SUPSTAT_SOURCE_DIR:?}/test/?.lua;' .. package.path
    local cjson, cases = require 'cjson', require 'cases'
    for _, row in ipairs(cases.http) do
      if row[1] == os.getenv('QUERY') then print(cjson.encode(row[3])) return end
    end
    error('no row for ' .. os.getenv('QUERY'))"
}

# expect_metrics URL SECONDS SERIES...: URL answers 200 in Prometheus's
# text format (version 0.0.4) as promtool reads it, within SECONDS, with
# each SERIES line ("name{labels} value") among its samples; the body is
# left in metrics_body.
expect_metrics() {
  local url=$1 seconds=$2 scrape code took checked series headers
  shift 2
  headers=$(mktemp)
  scrape=$(curl -s -D "$headers" -w '\n%{http_code} %{time_total}' "$url")
  read -r code took <<< "${scrape##*$'\n'}"
  metrics_body=${scrape%$'\n'*}
  [[ $code == 200 ]] || fail "$url: status $code"
  grep -qi '^content-type: text/plain; version=0.0.4' "$headers" || fail "$url: $(grep -i '^content-type' "$headers")"
  rm -f "$headers"
  checked=$(promtool check metrics <<< "$metrics_body" 2>&1) || fail "$url: promtool check metrics: $checked"
  for series in "$@"; do
    grep -qxF "$series" <<< "$metrics_body" || fail "$url: no $series"
  done
  (( $(echo "$took < $seconds" | bc) )) || fail "$url took $took s"
  echo "$url: 200, $(grep -vc '^#' <<< "$metrics_body") series, promtool's check clean, in ${took:0:5} s"
}
