#!/usr/bin/env bash
# Cross-builds the agent for 64-bit Windows 10 and 11 from Linux:
#
#   scripts/build-windows.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# makes OUTDIR/netcheck-agent-windows-x86_64.exe, with libcurl, c-ares and the C++ runtime inside,
# which needs nothing on Windows but the system's own DLLs (scripts/check-windows-binary.sh). The
# -D settings are the deployment settings, passed to CMake as given.
#
# It is the macOS and Linux cross-build (scripts/lib/cross.sh) for another target:
#   - Zig 0.11.0 targets x86_64-windows-gnu: its clang with its own MinGW-w64 headers and C
#     runtime, and its libc++, libc++abi and libunwind, linked statically;
#   - c-ares and curl from Debian's source packages, of the versions the Linux build uses. libcurl
#     speaks HTTP and HTTPS only, through proxies too, with TLS from Schannel (the Windows trust
#     store), and nothing else (scripts/windows/target.sh). Both are kept outside the clone, in $NETCHECK_CROSS_CACHE (/var/cache/netcheck/cross),
#     one folder per source version and target, and their configures start from the check
#     answers kept in scripts/windows;
#   - binutils' windres (Debian's binutils-mingw-w64-x86-64) for the version resource
#     (agent/main/version.rc), which Zig 0.11 cannot compile.
# The rest is kept in build/windows (NETCHECK_WINDOWS_WORK) and with Zig (scripts/lib/cross.sh).
#
# Exit status 75 when something could not be downloaded (the message names it); other failures
# exit with another non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
work_folder=
# shellcheck source-path=SCRIPTDIR source=windows/target.sh
. "$root/scripts/windows/target.sh"
read_build_args "$@"
shift

fetch_zig
fetch_sources
write_wrappers "$kArch"

# c-ares 1.18 reads INADDRSZ from arpa/nameser_compat.h, which Windows does not have; NS_INADDRSZ
# is its own spelling of it. (Flags given here replace the toolchain's -O3, which every link is to
# carry: see scripts/lib/zig-toolchain.cmake.)
build_cached cares "$cares_src" "$kArch" 'HAVE_|SIZEOF_|_CARES_FUNC_IN_LIB_' \
  "-DCMAKE_C_FLAGS=-O3 -DINADDRSZ=NS_INADDRSZ" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
  -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
cares_prefix=$prefix

build_cached curl "$curl_src" "$kArch" "$kWindowsCurlChecks" "${kWindowsCurlSettings[@]}" \
  -DBUILD_CURL_EXE=OFF
curl_prefix=$prefix

cross_prefixes="$cares_prefix;$curl_prefix"
build_agent "$kArch" "$curl_prefix/lib/libcurl.a" "$@"
mkdir -p "$out"
llvm-objcopy-14 --strip-all "$work/agent-$kArch/agent/main/netcheck-agent.exe" \
  "$out/netcheck-agent-windows-x86_64.exe"
echo "Built $out/netcheck-agent-windows-x86_64.exe" \
  "($(stat -c %s "$out/netcheck-agent-windows-x86_64.exe") bytes)"
