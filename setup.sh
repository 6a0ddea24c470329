#!/usr/bin/env bash
# netcheck's two set-up commands:
#   ./setup.sh run    install what is missing, build, start a local collector (SQLite, HTTPS with
#                     a locally made CA) and run the agent against it; the collector keeps running
#   ./setup.sh test   install what is missing, build (g++ and clang++ with sanitizers), check the
#                     formatting and clang-tidy, and run every test
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}

install_packages() {
  if [ "$(uname -s)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
    brew install cmake ninja pkg-config c-ares curl openssl@3 googletest cpp-httplib sqlite libpq
    return
  fi
  local wanted missing=()
  wanted=$(grep -hv '^\s*#' scripts/packages/*.txt | awk 'NF {print $1}' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ -x scripts/install-extra.sh ]; then
    scripts/install-extra.sh
  fi
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# start_demo_collector DIR PORT: starts the local collector unless the one started before still runs.
start_demo_collector() {
  local demo=$1 port=$2
  if [ -f "$demo/collector.pid" ] && kill -0 "$(cat "$demo/collector.pid")" 2>/dev/null; then
    return
  fi
  # The first start prints the dashboard's one-time password into the log: keep it to this user.
  : > "$demo/collector.log"
  chmod 600 "$demo/collector.log"
  nohup build/install/bin/netcheck-collector --listen "127.0.0.1:$port" \
    --tls-cert "$demo/certs/server.pem" --tls-key "$demo/certs/server.key" \
    --db "sqlite:$demo/netcheck.db" >> "$demo/collector.log" 2>&1 < /dev/null &
  echo $! > "$demo/collector.pid"
  for _ in $(seq 100); do
    grep -q 'listening' "$demo/collector.log" && { cat "$demo/collector.log"; return; }
    kill -0 "$(cat "$demo/collector.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "The collector did not start:" >&2
  cat "$demo/collector.log" >&2
  exit 1
}

check_format() {
  local files
  files=$(git ls-files '*.cpp' '*.h' '*.h.in' 2>/dev/null | grep -v '\.h\.in$' || true)
  [ -n "$files" ] || return 0
  echo "Checking formatting (clang-format)"
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}

check_tidy() {
  echo "Checking with clang-tidy"
  local files
  files=$(git ls-files 'agent/*.cpp' 'collector/*.cpp' | grep -v '_test\.cpp$' || true)
  # shellcheck disable=SC2086
  run-clang-tidy -quiet -j "$jobs" -p build/gcc $files > build/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/clang-tidy.log | sort -u; return 1; }
}

# The agent for Macs, cross-built and checked (scripts/test-macos.sh); a Mac builds it natively.
check_macos() {
  [ "$(uname -s)" = Darwin ] || scripts/test-macos.sh
}

case "${1:-}" in
  run)
    install_packages
    demo=$root/build/demo
    port=${NETCHECK_DEMO_PORT:-8443}
    [ -f "$demo/certs/ca.pem" ] || collector/tools/make_demo_certs.sh "$demo/certs"
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
      -DNETCHECK_SERVER_URL="https://localhost:$port" -DNETCHECK_CA_FILE="$demo/certs/ca.pem"
    cmake --install build/release --prefix build/install > /dev/null
    start_demo_collector "$demo" "$port"
    build/install/bin/netcheck-agent
    echo
    echo "The collector keeps running at https://localhost:$port (pid $(cat "$demo/collector.pid"))."
    echo "  dashboard: https://localhost:$port/ (the password is in the log, printed at first start)"
    echo "  log:      $demo/collector.log"
    echo "  database: $demo/netcheck.db"
    echo "  stop it:  kill $(cat "$demo/collector.pid")"
    ;;
  test)
    install_packages
    check_format
    configure_and_build build/clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DNETCHECK_SANITIZE=ON -DNETCHECK_WERROR=ON
    (cd build/clang && ctest --output-on-failure)
    configure_and_build build/gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      -DNETCHECK_WERROR=ON
    check_tidy
    check_macos
    cd build/gcc && exec ctest --output-on-failure
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
