# shellcheck shell=bash
# Sourced by the install checks, which set source_dir: installed KIND...
# prints the source path of every file of those kinds that installed.txt
# lists, one a line.
installed() {
  local kinds=" $* "
  awk -v kinds="$kinds" 'index(kinds, " " $1 " ") && NF == 2 { print $2 }' "${source_dir:?}/installed.txt"
}
