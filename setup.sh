#!/usr/bin/env bash
# netcheck's two set-up commands:
#   ./setup.sh run    install what is missing, build, start a local collector (SQLite, HTTPS with
#                     a locally made CA) and run the agent against it; the collector keeps running
#   ./setup.sh test   install what is missing, check the formatting, build with clang++ (ASan,
#                     UBSan and libFuzzer coverage) and run every test and each fuzz target for
#                     20 s, build with g++ and run the tests again, run clang-tidy, and run the
#                     collector's tests under ThreadSanitizer; prints how long each step took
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

# The browser test's npm packages, exactly as the lock file names them, in tests/browser; done
# again only when the lock file changes. The test itself installs nothing.
install_browser_packages() {
  local dir=tests/browser stamp=tests/browser/node_modules/.netcheck-lock
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
    return
  fi
  # Debian's nodejs comes without npm, NodeSource's carries its own (and conflicts with Debian's).
  if ! command -v npm > /dev/null && [ "$(uname -s)" != Darwin ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
  fi
  echo "Installing the browser test's npm packages (npm ci)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}

# Each step's name and seconds, printed as a table at the end of the test command.
step_names=()
step_seconds=()
record_step() {  # NAME START
  step_names+=("$1")
  step_seconds+=($((SECONDS - $2)))
}
# timed NAME COMMAND...: runs the command as one step of the test command.
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  record_step "$name" "$start"
}
# beside NAME LOG COMMAND...: starts a step in the background at low priority, its output in LOG,
# to use the cores that the tests leave idle while they wait on sockets, processes and timers.
# finish_beside waits for it and fails the test command if it failed.
beside_pid=
beside() {
  beside_name=$1
  beside_log=$2
  beside_start=$SECONDS
  shift 2
  echo "== $beside_name (in the background; its output in $beside_log)"
  (
    renice -n 10 -p "$BASHPID" > /dev/null
    "$@"
  ) > "$beside_log" 2>&1 &
  beside_pid=$!
}
finish_beside() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=
  record_step "$beside_name (in the background)" "$beside_start"
  if [ "$status" -ne 0 ]; then
    echo "$beside_name failed; the end of $beside_log:" >&2
    tail -n 80 "$beside_log" >&2
    return 1
  fi
  echo "== $beside_name done"
}
# A failing step ends the command; a background step still running is waited for, not orphaned.
wait_for_background() {
  [ -z "$beside_pid" ] || wait "$beside_pid" 2> /dev/null || true
}
print_steps() {
  local i
  echo
  printf '%-44s %8s\n' "step" "seconds"
  for i in "${!step_names[@]}"; do
    printf '%-44s %8d\n' "${step_names[$i]}" "${step_seconds[$i]}"
  done
  printf '%-44s %8d\n' "whole test command" "$SECONDS"
}

# run_tests DIR [ctest arguments...]: the tests of one build, side by side on every core; tests
# that cannot share the machine say so in their CTest properties.
run_tests() {
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@")
}

# The edge count and runs of every fuzz target, from its last run.
print_fuzz_summary() {
  local summary
  for summary in "$1"/fuzz-runs/*/summary.txt; do
    [ -f "$summary" ] && cat "$summary"
  done
  return 0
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
    trap 'wait_for_background; print_steps' EXIT
    install_packages
    install_browser_packages
    timed "format" check_format
    # One clang tree is both the ASan/UBSan test build and the fuzz build.
    timed "clang build (ASan, UBSan, fuzz)" configure_and_build build/clang \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DNETCHECK_SANITIZE=ON -DNETCHECK_FUZZ=ON -DNETCHECK_WERROR=ON
    # The second compiler, for its warnings (as errors) and a run of the tests without
    # sanitizers. Optimising for debugging keeps g++'s flow-based warnings at half the compile
    # time of -O2 -g. Tests that do not depend on the compiler ran in the first build.
    beside "gcc build" build/gcc-build.log configure_and_build build/gcc \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG=-Og -DCMAKE_CXX_FLAGS_DEBUG=-Og \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON
    timed "clang tests and fuzzing" run_tests build/clang
    print_fuzz_summary build/clang
    finish_beside
    beside "clang-tidy" build/clang-tidy-step.log check_tidy
    timed "gcc tests" run_tests build/gcc
    finish_beside
    # The agent for Macs, cross-built and checked beside the ThreadSanitizer steps.
    beside "macOS cross-build and checks" build/macos-step.log check_macos
    # The collector's threads (worker pool, writer) under ThreadSanitizer: its tests only.
    timed "ThreadSanitizer build" configure_and_build build/tsan \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNETCHECK_TSAN=ON \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON
    TSAN_OPTIONS="suppressions=$root/cmake/tsan.supp" timed "ThreadSanitizer tests" run_tests build/tsan
    finish_beside
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
