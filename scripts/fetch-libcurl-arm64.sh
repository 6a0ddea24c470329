#!/usr/bin/env bash
# Fetches Debian 12's arm64 libcurl4 with every library it loads, down to the C library and its
# loader, and unpacks them into DIR/root: the file system of an arm64 computer as far as the
# portable arm64 agent needs one, to run it under qemu-user (qemu-aarch64-static -L DIR/root):
#
#   scripts/fetch-libcurl-arm64.sh DIR      prints the folder to hand qemu on its last line
#
# The packages come through a private arm64 package list (scripts/lib/fetch.sh); nothing is added
# to this machine's own architectures or installed. Exit status 75 when they could not be
# downloaded (the message names them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
readonly kArch=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64)

if [ ! -f "$dir/root/.unpacked" ]; then
  private_apt "$dir/apt" "deb [arch=arm64] http://deb.debian.org/debian bookworm main" \
    "deb [arch=arm64] http://deb.debian.org/debian-security bookworm-security main"
  rm -rf "$dir/debs" "$dir/root"
  mkdir -p "$dir/debs"
  # The private status lists nothing installed, so the plan names libcurl4's whole closure (names
  # as they stand in the archive's addresses, where a + is written %2b).
  packages=$(private_apt_get "$dir/apt" "${kArch[@]}" -o Debug::NoLocking=1 --no-install-recommends --print-uris -qq \
    install libcurl4 libc6 2> "$dir/plan.log" | awk -F"'" '{print $2}' |
    sed -E 's|.*/([^/_]+)_[^/]*\.deb$|\1|; s/%2[bB]/+/g') || true
  [ -n "$packages" ] || { sed 's/^/  /' "$dir/plan.log" >&2; fetch_failed "the list of Debian 12's arm64 libcurl4 and its libraries"; }
  # shellcheck disable=SC2086
  (cd "$dir/debs" && private_apt_get "$dir/apt" "${kArch[@]}" download ${packages//$'\n'/:arm64 }:arm64) \
    > "$dir/download.log" 2>&1 ||
    { sed 's/^/  /' "$dir/download.log" >&2; fetch_failed "Debian 12's arm64 libcurl4 and its libraries"; }
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  touch "$dir/root/.unpacked"
fi
version=$(dpkg-deb -f "$dir"/debs/libcurl4_*.deb Version)
[[ $version == 7.88.* ]] || { echo "$0: got libcurl4 $version, not Debian 12's 7.88" >&2; exit 1; }
[ -e "$dir/root/lib/ld-linux-aarch64.so.1" ] || { echo "$0: no arm64 loader in $dir/root" >&2; exit 1; }
echo "$dir/root"
