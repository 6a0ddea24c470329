#!/usr/bin/env bash
# The dashboard's and the download page's browser tests: Debian's Chromium driven by npm's playwright-core against a
# collector started on 127.0.0.1. Installs nothing: the set-up script's install step puts Chromium,
# the Chinese font and Node.js on the machine and the npm packages (from package-lock.json) into
# tests/browser/node_modules. Screenshots and the exported CSV are left in WORK_DIR.
#   run.sh COLLECTOR_BINARY WORK_DIR
# A missing piece skips the test (exit 77), and fails it under CI=true.
set -euo pipefail

collector=$(realpath "${1:?collector binary}")
work=$(realpath -m "${2:?work folder}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

missing=()
[ -x /usr/bin/chromium ] || missing+=("Chromium (Debian package chromium)")
# Without a Chinese font the screenshots show boxes where the text is.
[ -n "$(fc-list :lang=zh 2>/dev/null)" ] || missing+=("a Chinese font (Debian package fonts-wqy-zenhei)")
command -v node >/dev/null || missing+=("Node.js (Debian package nodejs)")
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  missing+=("the npm packages (npm ci in tests/browser, done by ./setup.sh test)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'SKIP: missing %s\n' "${missing[@]}"
  if [ "${CI:-}" = true ]; then
    echo "missing prerequisite (CI=true, so this fails)"
    exit 1
  fi
  exit 77
fi

mkdir -p "$work"
cd "$work"
COLLECTOR_BINARY="$collector" ARTIFACT_DIR="$work" \
  node --test --test-reporter=spec "$here/dashboard.test.mjs" "$here/downloads.test.mjs" \
    "$here/campaign.test.mjs" "$here/accounts.test.mjs"
