#!/usr/bin/env bash
# Builds the collector's Debian package:
#
#   scripts/build-deb.sh OUTDIR
#
# makes OUTDIR/netcheck-collector_VERSION_ARCH.deb from a Release build of this checkout (in
# build/deb), with the systemd unit and configuration file of packaging/ and the operator's manual
# (docs/operating.md). Its Depends come from the libraries the binary links (dpkg-shlibdeps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ne 1 ] || [[ $1 == -* ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
work=$root/build/deb
# A fresh clone has no build/ yet: the log below goes beside the work folder.
mkdir -p "$work"
version=$(sed -nE 's/^project\(netcheck VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
package=netcheck-collector
stage=$work/stage
doc=$stage/usr/share/doc/$package

# With ccache on the machine, a build of sources compiled before (by another clone, say) takes its
# objects from the cache: the same compiler output, not a build of its own.
launcher=()
command -v ccache > /dev/null &&
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "Building $package $version for $arch"
{ cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
    ${launcher[@]+"${launcher[@]}"} &&
  cmake --build "$work/build" -j "$jobs" --target netcheck-collector; } > "$work.log" 2>&1 ||
  { tail -40 "$work.log" >&2; echo "$0: the collector did not build" >&2; exit 1; }

rm -rf "$stage"
install -D -m 755 -s "$work/build/collector/netcheck-collector" "$stage/usr/bin/$package"
install -D -m 644 "$root/packaging/$package.service" "$stage/lib/systemd/system/$package.service"
install -D -m 644 "$root/packaging/collector.conf" "$stage/etc/netcheck/collector.conf"
# The operator's manual; the unit's Documentation= names it.
install -D -m 644 "$root/docs/operating.md" "$doc/operating.md"
install -m 644 "$root/packaging/debian/copyright" "$doc/copyright"
# Debian wants a changelog in every package; ours says which version this is.
printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$package" "$version" "$version" "netcheck developers <netcheck@example.edu.cn>" \
  "$(date -R -d "@$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)")" |
  gzip -9n > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

mkdir -p "$stage/DEBIAN"
install -m 755 "$root/packaging/debian/postinst" "$root/packaging/debian/prerm" \
  "$root/packaging/debian/postrm" "$stage/DEBIAN/"
echo /etc/netcheck/collector.conf > "$stage/DEBIAN/conffiles"

# dpkg-shlibdeps reads the package's name from a debian/control of a source tree.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
  > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/$package" 2> "$work/shlibs.log" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { cat "$work/shlibs.log" >&2; echo "$0: dpkg-shlibdeps found nothing" >&2; exit 1; }

cat > "$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: netcheck developers <netcheck@example.edu.cn>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: adduser, cracklib-runtime, $depends
Recommends: tzdata
Section: net
Priority: optional
Description: collection server for school network self-checks
 netcheck-collector receives the reports that netcheck-agent uploads from
 school computers, stores them in SQLite or PostgreSQL, and shows them to the
 region's network administrators in a browser dashboard.
CONTROL

deb=$out/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" > /dev/null
echo "Built $deb ($(stat -c %s "$deb") bytes)"
