#!/usr/bin/env bash
# Builds the collector's Debian package and checks it as an administrator would meet it:
#
#   scripts/test-package.sh [WORKDIR]
#
# - its file list is exactly what it should install; lintian finds no error;
# - the systemd unit passes `systemd-analyze verify` and `security` with an exposure of 2.0 or less;
# - installed on this machine (as root: the test command runs on a machine that is thrown away),
#   it makes the netcheck user and the state folder with their modes, and the installed binary,
#   started as that user with the unit's own ExecStart line and the packaged configuration, takes
#   a report and keeps it through a remove and a new install; a purge removes the data, the
#   configuration and the user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build/package}
mkdir -p "$work"
work=$(cd "$work" && pwd)  # apt-get takes a package file only by a path with a slash in front
unit=netcheck-collector.service

fail() {
  echo "test-package: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, to install the package"

"$root/scripts/build-deb.sh" "$work"
# The same Release build as `./setup.sh run`'s: a newcomer's first build shows no warning.
if grep -q "warning:" "$root/build/deb.log"; then
  grep -A3 "warning:" "$root/build/deb.log" >&2
  fail "the collector's Release build printed compiler warnings (build/deb.log)"
fi
deb=$(ls "$work"/netcheck-collector_*.deb)

echo "Checking the package's files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort > "$work/files.txt"
sort > "$work/expected.txt" <<'FILES'
-rw-r--r-- ./etc/netcheck/collector.conf
-rw-r--r-- ./lib/systemd/system/netcheck-collector.service
-rw-r--r-- ./usr/share/doc/netcheck-collector/changelog.gz
-rw-r--r-- ./usr/share/doc/netcheck-collector/copyright
-rw-r--r-- ./usr/share/doc/netcheck-collector/operating.md
-rwxr-xr-x ./usr/bin/netcheck-collector
FILES
diff -u "$work/expected.txt" "$work/files.txt" || fail "the package holds other files than expected"

# dpkg-shlibdeps computes Depends when the package is built; this says it still names exactly the
# packages of the libraries the binary links (less adduser, for the maintainer scripts, and
# cracklib-runtime, the dictionary that libpwquality checks new passwords against), so that a
# library linked directly, or no longer, is never left out of step.
echo "Checking Depends against the libraries the binary links"
rm -rf "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(objdump -p "$work/unpacked/usr/bin/netcheck-collector" | awk '$1 == "NEEDED" {print $2}')
for lib in $needed; do
  owner=$(dpkg-query -S "*/$multiarch/$lib" 2> /dev/null | sed -n '1s/:.*//p')
  [ -n "$owner" ] || fail "no installed package holds $lib, which the binary links"
  echo "$owner"
done | sort -u > "$work/linked-packages.txt"
dpkg-deb -f "$deb" Depends | tr ',|' '\n' | awk '$1 != "adduser" && $1 != "cracklib-runtime" {print $1}' | sort -u \
  > "$work/depends.txt"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
diff -u "$work/linked-packages.txt" "$work/depends.txt" ||
  fail "Depends does not name exactly the packages of the libraries the binary links"

echo "Checking the package with lintian"
lintian --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
! grep -q '^E: ' "$work/lintian.txt" || fail "lintian reports errors"

echo "Installing the package"
dpkg --purge netcheck-collector > /dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the package did not install"; }

echo "Checking the unit with systemd-analyze"
systemd-analyze verify "/lib/systemd/system/$unit" || fail "systemd-analyze verify complains"
exposure=$(systemd-analyze security --offline=true "/lib/systemd/system/$unit" 2>&1 |
  sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
  fail "the unit's exposure is ${exposure:-unknown}, above 2.0"

python3 "$root/scripts/package_check.py" "/lib/systemd/system/$unit" "$deb"

echo "The package: $(stat -c %s "$deb") bytes; its checks passed"
