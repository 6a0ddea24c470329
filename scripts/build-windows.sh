#!/usr/bin/env bash
# The agent for Windows 10 and 11 (x86_64), cross-built with the Zig toolchain of the other
# cross-builds (scripts/lib/cross.sh) for its target x86_64-windows-gnu:
#
#   scripts/build-windows.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# Not finished: it builds c-ares from Debian's source package for Windows and then the agent's
# libraries, every system call from agent/platform/windows_*.cpp, with warnings as errors. The
# program itself needs libcurl with Schannel (and zlib, nghttp2) built from Debian's sources as
# well, which this script does not build yet; until then it stops after the libraries and says so.
# Everything is kept in build/windows (NETCHECK_WINDOWS_WORK) and build/cross.
#
# Exit status 75 when something could not be downloaded; 3 when the libraries built and the
# program could not be made; other failures another non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"

work=${NETCHECK_WINDOWS_WORK:-$root/build/windows}
readonly kArch=x86_64
mkdir -p "$work"
work=$(cd "$work" && pwd)
cross_os=windows
cross_runtime=  # Zig's own libc++ for the MinGW-w64 target
zig_target() { echo "$1-windows-gnu"; }
# shellcheck source-path=SCRIPTDIR source=lib/cross.sh
. "$root/scripts/lib/cross.sh"
read_build_args "$@"
shift

fetch_zig
fetch_sources
write_wrappers "$kArch"
# c-ares 1.18.1's inet_net_pton.c uses INADDRSZ, which only arpa/nameser_compat.h defines, and
# Windows has none: it is the NS_INADDRSZ of c-ares's own header.
build_cares "$kArch" -DINADDRSZ=NS_INADDRSZ
echo "Building the agent's libraries for $kArch-windows"
# The libraries do not link libcurl, so its headers are enough here; CMake's curl module wants a
# library all the same, and an empty archive stands in for it until curl is built.
[ -f "$work/prefix-$kArch/lib/libcurl.a" ] || llvm-ar-14 rc "$work/prefix-$kArch/lib/libcurl.a"
# shellcheck disable=SC2046
{ PKG_CONFIG_LIBDIR=$work/prefix-$kArch/lib/pkgconfig PKG_CONFIG_PATH='' \
    cmake -S "$root" -B "$work/agent-$kArch" -G Ninja -U 'NETCHECK_*' $(toolchain_args "$kArch") \
    -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_BUILD_COLLECTOR=OFF \
    -DNETCHECK_WERROR=ON -DCMAKE_UNITY_BUILD=ON -DCURL_INCLUDE_DIR="$curl_src/include" \
    -DCURL_LIBRARY="$work/prefix-$kArch/lib/libcurl.a" "$@" &&
  cmake --build "$work/agent-$kArch" -j "$jobs" --target netcheck_platform netcheck_netsurvey \
    netcheck_dnsprobe netcheck_collection_client netcheck_check_run; } \
  > "$work/agent-$kArch.log" 2>&1 ||
  { tail -60 "$work/agent-$kArch.log" >&2; echo "netcheck: the agent's libraries did not build for $kArch-windows" >&2; exit 1; }
echo "netcheck: the agent's libraries built for $kArch-windows; the program needs libcurl with" \
  "Schannel, which this script does not build yet" >&2
exit 3
