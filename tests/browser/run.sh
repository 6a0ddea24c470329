#!/usr/bin/env bash
# The dashboard's browser test: Debian's Chromium driven by npm's playwright-core against a
# collector started on 127.0.0.1. Installs what is missing (as root), then runs the test with its
# npm packages in WORK_DIR, where it also leaves its screenshots and the exported CSV.
#   run.sh COLLECTOR_BINARY WORK_DIR
set -euo pipefail

collector=$(realpath "${1:?collector binary}")
work=$(realpath -m "${2:?work folder}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

install_debian() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: $* missing and not root to install it" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" \
    || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; }
}

[ -x /usr/bin/chromium ] || install_debian chromium
# Without a Chinese font the screenshots show boxes where the text is.
[ -n "$(fc-list :lang=zh 2>/dev/null)" ] || install_debian fonts-wqy-zenhei
command -v node >/dev/null || install_debian nodejs
command -v npm >/dev/null || install_debian npm

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/dashboard.test.mjs" "$here/csv.mjs" "$work/"
cd "$work"
npm ci --no-audit --no-fund --loglevel=error
COLLECTOR_BINARY="$collector" ARTIFACT_DIR="$work" node --test --test-reporter=spec dashboard.test.mjs
