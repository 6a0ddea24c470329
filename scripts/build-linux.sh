#!/usr/bin/env bash
# Cross-builds the agent for Linux computers with glibc 2.28 or newer (UOS 20, Kylin V10 and
# later; x86_64 and arm64):
#
#   scripts/build-linux.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# makes OUTDIR/netcheck-agent-x86_64 and OUTDIR/netcheck-agent-arm64, which need nothing on such a
# computer but its C library and its own libcurl (libcurl.so.4 or libcurl-gnutls.so.4, 7.64.1 or
# newer). The -D settings
# are the deployment settings of the Linux build (README, "Building for your deployment"), passed
# to CMake as given.
#
# It is the macOS cross-build (scripts/build-macos.sh, scripts/lib/cross.sh) for another target:
#   - Zig 0.11.0 targets x86_64-linux-gnu.2.28 and aarch64-linux-gnu.2.28: it links against stubs
#     of glibc 2.28's libraries, so the agent asks for no symbol version newer than that;
#   - c-ares from Debian's source package and the parts of libc++ and libc++abi the agent uses are
#     built here and linked statically, and Zig's libunwind with them (what C++ exceptions unwind
#     with where macOS has its own);
#   - no libcurl linked: agent/platform/linux_curl_loader.cpp (NETCHECK_CURL_DLOPEN) defines the
#     functions scripts/macos/libcurl.tbd lists, so that a call to any other libcurl function fails
#     the link, and loads the computer's own libcurl.so.4, or else libcurl-gnutls.so.4, at start;
#     where neither is, the agent says so in Chinese and exits with status 127. The headers are
#     those of Debian's curl source package.
# Everything is kept in build/linux (NETCHECK_LINUX_WORK) and with Zig (scripts/lib/cross.sh).
#
# Exit status 75 when something could not be downloaded (the message names it); other failures
# exit with another non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"

work=${NETCHECK_LINUX_WORK:-$root/build/linux}
readonly kArchs=(x86_64 aarch64)
readonly kGlibc=2.28
mkdir -p "$work"
work=$(cd "$work" && pwd)
cross_os=linux
cross_runtime="libc++.a libc++abi.a -lunwind"
zig_target() { echo "$1-linux-gnu.$kGlibc"; }
# shellcheck source-path=SCRIPTDIR source=lib/cross.sh
. "$root/scripts/lib/cross.sh"
read_build_args "$@"
shift

fetch_zig
fetch_sources
write_wrappers "${kArchs[@]}"
mkdir -p "$out"
for arch in "${kArchs[@]}"; do
  build_cares "$arch"
  build_runtime "$arch"
  build_agent "$arch" "" -DNETCHECK_CURL_DLOPEN=ON -DCMAKE_SKIP_RPATH=ON "$@"
  name=netcheck-agent-${arch/aarch64/arm64}
  llvm-objcopy-14 --strip-all "$work/agent-$arch/agent/main/netcheck-agent" "$out/$name"
  chmod 755 "$out/$name"
  echo "Built $out/$name ($(stat -c %s "$out/$name") bytes)"
done
