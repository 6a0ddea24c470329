#!/usr/bin/env bash
# netcheck's two set-up commands:
#   ./setup.sh run    install what is missing, build, start a local collector (SQLite, HTTPS with
#                     a locally made CA) and run the agent against it; the collector keeps running
#   ./setup.sh test   install what is missing, check the formatting, build with clang++ (ASan,
#                     UBSan and libFuzzer coverage) and run every test and each fuzz target for
#                     20 s, build with g++ and run the tests again, run clang-tidy, run the
#                     collector's tests under ThreadSanitizer, and cross-build the agent for macOS
#                     and check it; the steps share the cores, and their times are printed at the end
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
  # The first start writes the dashboard's password to $demo/netcheck.db.admin-password (mode
  # 0600); the log only names that file.
  : > "$demo/collector.log"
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

# Each step's name, seconds and processor seconds, printed as a table at the end of the test
# command. A step runs in a subshell of its own, which writes the user and system time of the
# processes it ran to build/steps/N.cpu when it ends.
step_names=()
step_seconds=()
step_cpu_files=()
mkdir -p build/steps
new_step() {  # NAME: numbers the step and names the file its processor time goes to
  step_names+=("$1")
  step_cpu_files+=("build/steps/${#step_names[@]}.cpu")
  rm -f "build/steps/${#step_names[@]}.cpu" "build/steps/${#step_names[@]}.cpu.end"
}
record_step() {  # INDEX START
  step_seconds[$1]=$((SECONDS - $2))
}
# with_cpu FILE COMMAND...: runs the command and writes its processes' processor seconds to FILE.
with_cpu() {
  local file=$1 status=0
  shift
  "$@" || status=$?
  # Not in a pipe: the builtin would run in a new process, whose children are none.
  times > "$file.times"
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.0f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$file.times" > "$file"
  return "$status"
}
# timed NAME COMMAND...: runs the command as one step of the test command.
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  new_step "$name"
  local index=$((${#step_names[@]} - 1))
  (with_cpu "${step_cpu_files[$index]}" "$@")
  record_step "$index" "$start"
}
# beside KEY NAME LOG NICENESS COMMAND...: starts a step in the background at lower priority, its
# output in LOG, to use the cores that the foreground leaves idle while tests wait on sockets,
# processes and timers. finish_beside KEY waits for it and fails the test command if it failed.
# (Plain arrays by step number and one variable per key: the bash of macOS has no others.)
beside_pids=()
beside_logs=()
beside_starts=()
beside() {
  local key=$1 name=$2 log=$3 niceness=$4 index
  shift 4
  new_step "$name (in the background)"
  index=$((${#step_names[@]} - 1))
  printf -v "beside_$key" '%s' "$index"
  beside_logs[index]=$log
  beside_starts[index]=$SECONDS
  echo "== $name (in the background; its output in $log)"
  (
    renice -n "$niceness" -p "$(exec sh -c 'echo "$PPID"')" > /dev/null
    status=0
    with_cpu "${step_cpu_files[index]}" "$@" || status=$?
    # Its own end, not the moment the foreground gets round to waiting for it.
    echo "$SECONDS" > "${step_cpu_files[index]}.end"
    exit "$status"
  ) > "$log" 2>&1 &
  beside_pids[index]=$!
}
finish_beside() {
  local key="beside_$1" status=0 index
  index=${!key}
  wait "${beside_pids[index]}" || status=$?
  unset "beside_pids[index]"
  step_seconds[index]=$(($(cat "${step_cpu_files[index]}.end" 2> /dev/null || echo "$SECONDS") -
    beside_starts[index]))
  if [ "$status" -ne 0 ]; then
    echo "${step_names[index]} failed; the end of ${beside_logs[index]}:" >&2
    tail -n 80 "${beside_logs[index]}" >&2
    return 1
  fi
  echo "== ${step_names[index]} done"
}
# A failing step ends the command; background steps still running are waited for, not orphaned.
wait_for_background() {
  local pid
  for pid in ${beside_pids[@]+"${beside_pids[@]}"}; do
    wait "$pid" 2> /dev/null || true
  done
}
print_steps() {
  local i cpu
  echo
  printf '%-52s %8s %12s\n' "step" "seconds" "CPU seconds"
  for i in "${!step_seconds[@]}"; do
    cpu=$(cat "${step_cpu_files[$i]}" 2> /dev/null || echo "?")
    printf '%-52s %8d %12s\n' "${step_names[$i]}" "${step_seconds[$i]}" "$cpu"
  done
  printf '%-52s %8d\n' "whole test command" "$SECONDS"
}

# The test builds are unity builds: each compiles its files in batches, parsing the headers they
# share (the test framework, the HTTP library, the standard library) once per batch, which takes
# a third to a half off the compile time (the macOS cross-build is one too). Each file still
# includes what it uses: clang-tidy compiles the sources one by one.
unity_build=(-DCMAKE_UNITY_BUILD=ON)

# The clang trees link with lld: their test programs carry the sanitizer runtimes, which GNU ld
# takes twice as long to link. The g++ tree keeps the system's default linker, the one a user's
# build gets.
clang_linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

# The sanitizer builds optimise as their runtimes advise (-O1) and keep only the line tables
# their reports need: half the compile time of -O2 -g, with every stack trace still naming file
# and line. The test code itself (cmake/TestCode.cmake) is not optimised: it takes most of the
# compile time and little of the run time.
sanitizer_build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  -DNETCHECK_TEST_CODE_FLAGS=-O0)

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

# clang-tidy needs each source file's own compile command, which the unity builds do not have: a
# tree of its own, configured only (its generated headers are made at configure time).
check_tidy() {
  echo "Checking with clang-tidy"
  local files
  # Largest first, so that the last files to finish are short ones and both cores stay busy to the
  # end (the static analyzer's time grows with a file's functions).
  # shellcheck disable=SC2046
  files=$(ls -S $(git ls-files 'agent/*.cpp' 'collector/*.cpp' | grep -v '_test\.cpp$') || true)
  cmake -S . -B build/tidy -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DNETCHECK_BUILD_TESTS=OFF > build/tidy-configure.log 2>&1 ||
    { cat build/tidy-configure.log; return 1; }
  # shellcheck disable=SC2086
  run-clang-tidy-22 -quiet -j "$jobs" -p build/tidy $files > build/clang-tidy.log 2>&1 ||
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
    echo "  dashboard: https://localhost:$port/ (password in $demo/netcheck.db.admin-password)"
    echo "  log:      $demo/collector.log"
    echo "  database: $demo/netcheck.db"
    echo "  stop it:  kill $(cat "$demo/collector.pid")"
    ;;
  test)
    trap 'wait_for_background; print_steps' EXIT
    install_packages
    install_browser_packages
    timed "format" check_format
    # The agent for Macs, cross-built and checked from the start, beside everything else: much of
    # it (the compiler checks of each configure) runs on one core.
    beside macos "macOS cross-build and checks" build/macos-step.log 10 check_macos
    # One clang tree is both the ASan/UBSan test build and the fuzz build.
    timed "clang build (ASan, UBSan, fuzz)" configure_and_build build/clang \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitizer_build_type[@]}" \
      "${unity_build[@]}" "${clang_linker[@]}" -DNETCHECK_SANITIZE=ON -DNETCHECK_FUZZ=ON \
      -DNETCHECK_WERROR=ON -DNETCHECK_BUILD_BENCH=OFF
    # The second compiler, for its warnings (as errors), a run of the tests without sanitizers and
    # the benchmarks' code. Optimising for debugging keeps g++'s flow-based warnings at half the
    # compile time of -O2 -g. Tests that do not depend on the compiler ran in the first build.
    beside gcc "gcc build" build/gcc-build.log 5 configure_and_build build/gcc \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG=-Og -DCMAKE_CXX_FLAGS_DEBUG=-Og "${unity_build[@]}" \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON
    beside tidy "clang-tidy" build/clang-tidy-step.log 15 check_tidy
    timed "clang tests and fuzzing" run_tests build/clang
    print_fuzz_summary build/clang
    finish_beside gcc
    # The collector's threads (worker pool, writer) under ThreadSanitizer: its tests only.
    beside tsan "ThreadSanitizer build" build/tsan-build.log 5 configure_and_build build/tsan \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitizer_build_type[@]}" \
      -DNETCHECK_TSAN=ON "${unity_build[@]}" "${clang_linker[@]}" \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON
    timed "gcc tests" run_tests build/gcc
    finish_beside tsan
    TSAN_OPTIONS="suppressions=$root/cmake/tsan.supp" timed "ThreadSanitizer tests" run_tests build/tsan
    finish_beside tidy
    finish_beside macos
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
