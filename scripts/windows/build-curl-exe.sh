#!/usr/bin/env bash
# Cross-builds curl.exe for 64-bit Windows from the curl source and with the settings of the
# agent's libcurl (scripts/windows/curl-settings.sh): the program Windows 10 and 11 carry as
# C:\Windows\System32\curl.exe, which the download page's Windows line runs. The lab runs that
# line under Wine with this build.
#
#   scripts/windows/build-curl-exe.sh OUTDIR
#
# writes OUTDIR/curl.exe. The build is kept outside the clone, in
# $NETCHECK_CROSS_CACHE/curl-exe (/var/cache/netcheck/cross/curl-exe), one folder per source
# version and target, apart from the agent's libcurl of the same source; Zig and Debian's source
# package are shared with scripts/build-windows.sh through build/cross (NETCHECK_CROSS_HOME).
# Exit status 75 when something could not be downloaded (the message names it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
# shellcheck source-path=SCRIPTDIR source=curl-settings.sh
. "$root/scripts/windows/curl-settings.sh"

work=${NETCHECK_WINDOWS_WORK:-$root/build/windows}/curl-exe
readonly kArch=x86_64
mkdir -p "$work"
work=$(cd "$work" && pwd)
cross_os=windows
cross_runtime=
zig_target() { echo "$1-windows-gnu"; }
# shellcheck source-path=SCRIPTDIR source=../lib/cross.sh
. "$root/scripts/lib/cross.sh"
read_build_args "$@"
# The cache folder is named by the source and the target alone: curl.exe's build gets a folder of
# its own, or it and the agent's libcurl would replace each other at every run.
cross_cache=$cross_cache/curl-exe
command -v x86_64-w64-mingw32-windres > /dev/null ||
  { echo "netcheck: x86_64-w64-mingw32-windres is missing (binutils-mingw-w64-x86-64)" >&2; exit 1; }

fetch_zig
fetch_sources
write_wrappers "$kArch"
build_cached curl "$curl_src" "$kArch" "$kWindowsCurlChecks" "${kWindowsCurlSettings[@]}" \
  -DBUILD_CURL_EXE=ON
mkdir -p "$out"
llvm-objcopy-14 --strip-all "$prefix/bin/curl.exe" "$out/curl.exe"
echo "Built $out/curl.exe ($(stat -c %s "$out/curl.exe") bytes)"
