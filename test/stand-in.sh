# Sourced by the shell checks that run through run-isolated: the stand-in
# daemon from the build ($SUPSTAT_BUILD_DIR/fake_daemon).

# hex TEXT: TEXT as the hex digits that fake_daemon's --answer takes.
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# start_stand_in PATH [fake_daemon options]: starts a stand-in daemon at
# PATH in the background and returns once its socket is bound; its pid is
# then in stand_in_pid. Fails when it is not ready within 5 s.
start_stand_in() {
  local path=$1 out
  shift
  out=$(mktemp /run/stand-in.XXXXXX)
  "${SUPSTAT_BUILD_DIR:?}/fake_daemon" "$path" "$@" > "$out" &
  stand_in_pid=$!
  for _ in $(seq 100); do grep -qs ready "$out" && break; sleep 0.05; done
  grep -qs ready "$out" || { echo "the stand-in daemon did not start at $path" >&2; return 1; }
}
