#!/usr/bin/env bash
# Fetches Debian 11's libcurl 7.74.0 and the two libraries of its that Debian 12 lacks (libssl1.1,
# libldap-2.4-2) into DIR, unpacked, to load the agent against with LD_LIBRARY_PATH:
#
#   scripts/fetch-libcurl-7.74.sh DIR      prints the library folder on its last line
#
# It is older than every libcurl option the agent guards at run time, so each fallback runs.
# Exit status 75 when the packages could not be downloaded (the message names them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
readonly kPackages=(libcurl4 libssl1.1 libldap-2.4-2)
libdir=$dir/root/usr/lib/x86_64-linux-gnu

if [ ! -f "$dir/root/.unpacked" ]; then
  private_apt "$dir/apt" "deb http://deb.debian.org/debian bullseye main"
  rm -rf "$dir/debs" "$dir/root"
  mkdir -p "$dir/debs"
  (cd "$dir/debs" && private_apt_get "$dir/apt" download "${kPackages[@]/%/:amd64}") \
    > "$dir/download.log" 2>&1 ||
    { sed 's/^/  /' "$dir/download.log" >&2; fetch_failed "Debian 11's ${kPackages[*]}"; }
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  touch "$dir/root/.unpacked"
fi
version=$(dpkg-deb -f "$dir"/debs/libcurl4_*.deb Version)
[[ $version == 7.74.0-* ]] || { echo "$0: got libcurl4 $version, not 7.74.0" >&2; exit 1; }
echo "$libdir"
