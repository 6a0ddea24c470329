#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64 with a chosen set of trusted certificate
# authorities and host names, as a test's Windows computer:
#
#   testing/wine/wine_run.sh [--ca BUNDLE] [--host NAME=ADDRESS]... -- PROGRAM.exe [ARGS...]
#
# The program runs in a mount namespace of its own (unshare -m, so as root), where
#   - BUNDLE (PEM certificates) lies over /etc/ssl/certs/ca-certificates.crt, the file Wine's
#     crypt32 reads as the Windows Root store: with it, those authorities and no others are
#     trusted (without --ca, none is);
#   - /etc/hosts holds the given names: Wine matches a certificate's DNS names only, never its IP
#     addresses, so a test reaches its servers by name.
# The Wine prefix is $NETCHECK_WINE_PREFIX (default build/wine/prefix of this clone), made at its
# first use. Runs take turns on the prefix, and each waits for its wineserver to end, so that the
# trust of one run (the Root store Wine copies into its registry) never carries into the next.
# Before the program, ipconfig waits (up to a few seconds) until Wine lists a network adapter.
# Standard input and output pass through as bytes; the exit status is the program's, or 125 when
# the run could not be set up (the message says why).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
readonly kBundlePath=/etc/ssl/certs/ca-certificates.crt
wine=${NETCHECK_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
prefix=${NETCHECK_WINE_PREFIX:-$root/build/wine/prefix}

usage() {
  echo "usage: $0 [--ca BUNDLE] [--host NAME=ADDRESS]... -- PROGRAM.exe [ARGS...]" >&2
  exit 125
}
setup_failed() {
  echo "wine_run: $*" >&2
  exit 125
}

# The part inside the mount namespace: arguments BUNDLE HOSTS -- PROGRAM ARGS.
if [ "${1:-}" = --inside ]; then
  bundle=$2 hosts=$3
  shift 4
  mount --bind "$bundle" "$kBundlePath" || setup_failed "cannot mount $bundle over $kBundlePath"
  mount --bind "$hosts" /etc/hosts || setup_failed "cannot mount a hosts file over /etc/hosts"
  # Each run starts a new Wine server, and the driver that answers for the network adapters
  # (nsiproxy) comes up beside the first program: a program that asks at once can find no adapter
  # at all. ipconfig asks until one is there, so that the program finds the machine as it is.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    "$wine" ipconfig 2> /dev/null | grep -q 'IPv4 address' && break
    sleep 0.2
  done
  status=0
  "$wine" "$@" || status=$?
  "$wineserver" -w
  exit $status
fi

bundle=
names=()
while [ $# -gt 0 ]; do
  case $1 in
    --ca) [ $# -ge 2 ] || usage; bundle=$2; shift 2 ;;
    --host)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^([A-Za-z0-9.-]+)=([0-9A-Fa-f.:]+)$ ]]; then
        usage
      fi
      names+=("${BASH_REMATCH[2]} ${BASH_REMATCH[1]}")
      shift 2
      ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -ge 1 ] || usage
[ "$(id -u)" = 0 ] || setup_failed "needs root for its mount namespace (unshare -m)"
[ -x "$wine" ] || setup_failed "$wine is missing (Debian: wine64)"
[ -f "$kBundlePath" ] || setup_failed "$kBundlePath is missing (Debian: ca-certificates)"
[ -z "$bundle" ] || [ -f "$bundle" ] || setup_failed "no CA bundle $bundle"

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$prefix")"
exec {lock}> "$prefix.lock"
flock "$lock"
# A server of an earlier run, here or in a test that was killed, ends before this one starts.
"$wineserver" -w 2> /dev/null || true
if [ ! -f "$prefix/system.reg" ]; then
  echo "wine_run: making the Wine prefix $prefix (once)" >&2
  "$wine" wineboot --init > /dev/null 2>&1 || setup_failed "wineboot could not make $prefix"
  "$wineserver" -w
fi

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
if [ -n "$bundle" ]; then
  cp "$bundle" "$files/bundle.pem"
else
  : > "$files/bundle.pem"
fi
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost"
  [ ${#names[@]} -eq 0 ] || printf '%s\n' "${names[@]}"
} > "$files/hosts"
status=0
unshare -m --propagation private "$0" --inside "$files/bundle.pem" "$files/hosts" -- "$@" ||
  status=$?
exit $status
