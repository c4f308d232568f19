# shellcheck shell=sh
# Sourced by the scripts that fetch Debian packages without touching the
# machine's package configuration: apt_private DIR [ARCH] sets the
# positional parameters to apt-get options for an APT configuration of its
# own under DIR (sources for the machine's Debian release, lists and cache
# there), with ARCH's binary packages where ARCH is given and source
# packages otherwise, and runs its update. dpkg's architectures and the
# machine's APT sources and lists stay as they are.
apt_private() {
  _dir=$1 _arch=${2:-}
  . /etc/os-release
  _mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\/*\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$_mirror" ] || _mirror=$(sed -n 's/^deb  *\(http[^ ]*\/debian\/*\) .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$_mirror" ] || _mirror=http://deb.debian.org/debian
  mkdir -p "$_dir/lists/partial" "$_dir/cache/archives/partial"
  if [ -n "$_arch" ]; then
    echo "deb [arch=$_arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $_mirror $VERSION_CODENAME main" \
      > "$_dir/sources.list"
    set -- -o APT::Architectures::="$_arch" -o APT::Architecture="$_arch"
  else
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $_mirror $VERSION_CODENAME main" \
      > "$_dir/sources.list"
    set --
  fi
  APT_PRIVATE="$* -o Dir::Etc::SourceList=$_dir/sources.list -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists=$_dir/lists -o Dir::Cache=$_dir/cache -o Dir::State::status=/dev/null \
    -o APT::Sandbox::User=root"
  # shellcheck disable=SC2086
  apt-get -q $APT_PRIVATE update > "$_dir/update.log" 2>&1 || { cat "$_dir/update.log" >&2; return 1; }
}
