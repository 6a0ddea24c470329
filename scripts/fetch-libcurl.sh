#!/usr/bin/env bash
# Fetches a Debian release's libcurl4 for one architecture and unpacks it into DIR/root, to run
# the agent against a libcurl other than this machine's:
#
#   scripts/fetch-libcurl.sh RELEASE ARCH DIR      prints the folder to use on its last line
#
#   bullseye amd64   Debian 11's libcurl 7.74.0 and the two libraries of its that Debian 12 lacks
#                    (libssl1.1, libldap-2.4-2); prints their library folder, to load the agent
#                    against with LD_LIBRARY_PATH. It is older than every libcurl option the agent
#                    guards at run time, so each fallback runs.
#   bookworm arm64   Debian 12's libcurl4 with every library it loads, down to the C library and its
#                    loader: the file system of an arm64 computer as far as the portable arm64 agent
#                    needs one; prints DIR/root, to run the agent under qemu-user
#                    (qemu-aarch64-static -L DIR/root).
#
# The packages come through a private package list of that architecture (scripts/lib/fetch.sh);
# nothing is added to this machine's own architectures or installed. Exit status 75 when they
# could not be downloaded (the message names them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
[ $# -eq 3 ] || { echo "usage: $0 bullseye amd64|bookworm arm64 DIR" >&2; exit 2; }
release=$1 arch=$2
case "$release $arch" in
  "bullseye amd64")
    label="Debian 11's libcurl4"
    sources=("deb [arch=amd64] http://deb.debian.org/debian bullseye main")
    # Only what Debian 12 lacks: the rest comes from this machine.
    packages=(libcurl4 libssl1.1 libldap-2.4-2)
    want_version='7.74.0-*'
    ;;
  "bookworm arm64")
    label="Debian 12's arm64 libcurl4"
    sources=("deb [arch=arm64] http://deb.debian.org/debian bookworm main"
      "deb [arch=arm64] http://deb.debian.org/debian-security bookworm-security main")
    packages=()  # libcurl4's whole closure, planned below
    want_version='7.88.*'
    ;;
  *)
    echo "$0: no libcurl to fetch for Debian $release on $arch (bullseye amd64 or bookworm arm64)" >&2
    exit 2
    ;;
esac
mkdir -p "$3"
dir=$(cd "$3" && pwd)
apt_arch=(-o APT::Architecture="$arch" -o APT::Architectures::="$arch")

if [ ! -f "$dir/root/.unpacked" ]; then
  private_apt "$dir/apt" "${sources[@]}"
  rm -rf "$dir/debs" "$dir/root"
  mkdir -p "$dir/debs"
  if [ ${#packages[@]} -eq 0 ]; then
    # The private status lists nothing installed, so the plan names libcurl4's whole closure
    # (names as they stand in the archive's addresses, where a + is written %2b).
    mapfile -t packages < <(private_apt_get "$dir/apt" "${apt_arch[@]}" -o Debug::NoLocking=1 \
      --no-install-recommends --print-uris -qq install libcurl4 libc6 2> "$dir/plan.log" |
      awk -F"'" '{print $2}' | sed -E 's|.*/([^/_]+)_[^/]*\.deb$|\1|; s/%2[bB]/+/g')
    [ ${#packages[@]} -gt 0 ] ||
      { sed 's/^/  /' "$dir/plan.log" >&2; fetch_failed "the list of $label and its libraries"; }
  fi
  (cd "$dir/debs" && private_apt_get "$dir/apt" "${apt_arch[@]}" download "${packages[@]/%/:$arch}") \
    > "$dir/download.log" 2>&1 ||
    { sed 's/^/  /' "$dir/download.log" >&2; fetch_failed "$label (${packages[*]})"; }
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  touch "$dir/root/.unpacked"
fi
version=$(dpkg-deb -f "$dir"/debs/libcurl4_*.deb Version)
# shellcheck disable=SC2053  # want_version is a pattern
[[ $version == $want_version ]] || { echo "$0: got libcurl4 $version, not $want_version" >&2; exit 1; }
if [ "$arch" = amd64 ]; then
  echo "$dir/root/usr/lib/x86_64-linux-gnu"
  exit
fi
[ -e "$dir/root/lib/ld-linux-aarch64.so.1" ] || { echo "$0: no arm64 loader in $dir/root" >&2; exit 1; }
echo "$dir/root"
