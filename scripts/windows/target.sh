# shellcheck shell=bash
# shellcheck disable=SC2034  # read by the scripts that source this file
# The Windows target of the cross-build (scripts/lib/cross.sh), for the scripts that build for it:
# the agent (scripts/build-windows.sh) and the lab's curl.exe (scripts/windows/build-curl-exe.sh).
# Source it after scripts/lib/fetch.sh, with root set, and work_folder naming a folder of its own
# under the Windows work folder (NETCHECK_WINDOWS_WORK, build/windows) or empty; do not run it.
#
# The settings of every build of Debian's curl source for Windows: HTTP and HTTPS only, through
# proxies too, with TLS from Schannel (the Windows trust store), and nothing else: no OpenSSL,
# libidn2, libpsl, libssh2, brotli, zstd, nghttp2 or zlib. The protocols, features and libraries
# not named here are off by HTTP_ONLY or by default.
readonly kWindowsCurlSettings=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_PROXY=OFF -DENABLE_IPV6=ON
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF
  -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DPICKY_COMPILER=OFF
)
# The cache entries whose names begin so are the answers of curl's configure checks, kept in
# scripts/windows/curl-checks-<source>.cmake.
readonly kWindowsCurlChecks='HAVE_|SIZEOF_|USE_WINCRYPT|CMAKE_HAVE_|THREADS_HAVE_'

work=${NETCHECK_WINDOWS_WORK:-$root/build/windows}${work_folder:+/$work_folder}
readonly kArch=x86_64
mkdir -p "$work"
work=$(cd "$work" && pwd)
cross_os=windows
# Zig's own libc++ and libunwind: the MinGW build of libc++ needs Windows' thread and locale
# support files, which Zig picks for its target.
cross_runtime=
zig_target() { echo "$1-windows-gnu"; }
# shellcheck source-path=SCRIPTDIR source=../lib/cross.sh
. "$root/scripts/lib/cross.sh"
command -v x86_64-w64-mingw32-windres > /dev/null ||
  { echo "netcheck: x86_64-w64-mingw32-windres is missing (binutils-mingw-w64-x86-64)" >&2; exit 1; }
