#!/usr/bin/env bash
# Cross-builds curl.exe for 64-bit Windows from the curl source and with the settings of the
# agent's libcurl (scripts/windows/target.sh): the program Windows 10 and 11 carry as
# C:\Windows\System32\curl.exe, which the download page's Windows line runs. The lab runs that
# line under Wine with this build.
#
#   scripts/windows/build-curl-exe.sh OUTDIR
#
# writes OUTDIR/curl.exe. The build is kept outside the clone, in
# $NETCHECK_CROSS_CACHE/curl-exe (/var/cache/netcheck/cross/curl-exe), one folder per source
# version and target, apart from the agent's libcurl of the same source; Zig and Debian's source
# package are shared with scripts/build-windows.sh (scripts/lib/cross.sh).
# Exit status 75 when something could not be downloaded (the message names it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
work_folder=curl-exe
# shellcheck source-path=SCRIPTDIR source=target.sh
. "$root/scripts/windows/target.sh"
read_build_args "$@"
# The cache folder is named by the source and the target alone: curl.exe's build gets a folder of
# its own, or it and the agent's libcurl would replace each other at every run.
cross_cache=$cross_cache/curl-exe

fetch_zig
fetch_sources
write_wrappers "$kArch"
build_cached curl "$curl_src" "$kArch" "$kWindowsCurlChecks" "${kWindowsCurlSettings[@]}" \
  -DBUILD_CURL_EXE=ON
mkdir -p "$out"
llvm-objcopy-14 --strip-all "$prefix/bin/curl.exe" "$out/curl.exe"
echo "Built $out/curl.exe ($(stat -c %s "$out/curl.exe") bytes)"
