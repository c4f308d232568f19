# shellcheck shell=sh
# Sourced first by the scripts that need root: re-runs the script through
# sudo when not root, or says in one line what is needed.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null 2>&1; then
    exec sudo -- "$0" "$@"
  fi
  echo "$(basename "$0"): needs root: run it as root, or as a user with sudo" >&2
  exit 1
fi
