#!/usr/bin/env bash
# netcheck's two set-up commands:
#   ./setup.sh run    install what is missing, build, start a local collector (SQLite, HTTPS with
#                     a locally made CA) and run the agent against it; the collector keeps running
#   ./setup.sh test   install what is missing, check the formatting, build with clang++ (ASan,
#                     UBSan and libFuzzer coverage) and run every test and each fuzz target for
#                     20 s, build with g++ and run the tests again, run clang-tidy, run the
#                     collector's tests under ThreadSanitizer, build a release (the agents for
#                     macOS, Linux and Windows) and check it, run its agents in the network lab
#                     (Windows's under Wine), and build the collector's Debian package and
#                     install, use and purge it (as root); the steps share the cores, and their
#                     times are printed at the end
# What each installs: `run` the list scripts/packages/run.txt, `test` every list of that folder.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
# The test command's steps: timed in the foreground, or beside it in the background.
# shellcheck source=scripts/lib/steps.sh
source scripts/lib/steps.sh

# install_packages LIST...: the Debian packages named in the lists (scripts/packages/*.txt) that are
# not installed yet; on a Mac, Homebrew's.
install_packages() {
  if [ "$(uname -s)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
    brew install cmake ninja pkg-config c-ares curl openssl@3 googletest cpp-httplib sqlite libpq utf8proc
    return
  fi
  local wanted missing=()
  wanted=$(grep -hv '^\s*#' "$@" | awk 'NF {print $1}' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# make_demo_release DIR PORT: the download page's folder for the demo, holding this machine's own
# agent (built for the local collector and its CA) under its Linux name, the how-to and the manifest.
# A release for schools comes from scripts/build-release.sh instead.
make_demo_release() {
  local release=$1/release port=$2 name
  case "$(uname -m)" in
    x86_64) name=netcheck-agent-linux-x86_64 ;;
    aarch64 | arm64) name=netcheck-agent-linux-arm64 ;;
    *) name=netcheck-agent-linux-x86_64 ;;
  esac
  [ "$(uname -s)" = Darwin ] && name=netcheck-agent-macos
  rm -rf "$release"
  mkdir -p "$release"
  install -m 755 build/install/bin/netcheck-agent "$release/$name"
  python3 scripts/release/render-guide.py --url "https://localhost:$port" > "$release/使用说明.txt"
  local files=("$name" 使用说明.txt)
  if [ "$(uname -s)" != Darwin ]; then
    python3 scripts/release/render-guide.py --url "https://localhost:$port" --linux-script \
      > "$release/netcheck-linux.sh"
    files+=(netcheck-linux.sh)
  fi
  {
    echo "# netcheck release"
    echo "version $(sed -nE 's/^project\(netcheck VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)"
    echo "server_url https://localhost:$port"
    for file in "${files[@]}"; do
      echo "file $file $(cd "$release" && openssl dgst -sha256 -r "$file" | cut -d' ' -f1)" \
        "$(wc -c < "$release/$file" | tr -d ' ')"
    done
  } > "$release/manifest.txt"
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
  make_demo_release "$demo" "$port"
  nohup build/install/bin/netcheck-collector --listen "127.0.0.1:$port" \
    --tls-cert "$demo/certs/server.pem" --tls-key "$demo/certs/server.key" \
    --db "sqlite:$demo/netcheck.db" --downloads "$demo/release" \
    --public-url "https://localhost:$port" >> "$demo/collector.log" 2>&1 < /dev/null &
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

# The test builds are unity builds: each compiles its files in batches, parsing the headers they
# share (the test framework, the HTTP library, the standard library) once per batch, which takes
# a third to a half off the compile time (the macOS cross-build is one too). Each file still
# includes what it uses: clang-tidy compiles the sources one by one.
unity_build=(-DCMAKE_UNITY_BUILD=ON)

# The test builds' compiler output is kept between runs by ccache, outside the clone (a fresh clone
# in another folder finds it too: paths are taken relative to the clone, and the working folder is
# left out of the key). ccache keys each object by its preprocessed source, compiler and flags, so
# a missing or stale entry only costs a compile. NETCHECK_CCACHE_DIR moves it.
compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
use_compiler_cache() {
  export CCACHE_DIR=${NETCHECK_CCACHE_DIR:-/var/cache/netcheck/ccache} CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  mkdir -p "$CCACHE_DIR" 2>/dev/null || { export CCACHE_DIR=$root/build/ccache; mkdir -p "$CCACHE_DIR"; }
}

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
# tree of its own, configured only (its generated headers are made at configure time). A file
# found clean before is not checked again while its preprocessed text (comments included), its
# flags, .clang-tidy and clang-tidy's version stay the same (scripts/tidy-cached.py; the keys are
# kept outside the clone in /var/cache/netcheck/clang-tidy, NETCHECK_TIDY_CACHE).
check_tidy() {
  echo "Checking with clang-tidy"
  local files
  files=$(git ls-files 'common/*.cpp' 'agent/*.cpp' 'collector/*.cpp' | grep -v '_test\.cpp$' || true)
  cmake -S . -B build/tidy -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DNETCHECK_BUILD_TESTS=OFF > build/tidy-configure.log 2>&1 ||
    { cat build/tidy-configure.log; return 1; }
  # shellcheck disable=SC2086
  python3 scripts/tidy-cached.py build/tidy "${NETCHECK_TIDY_CACHE:-/var/cache/netcheck/clang-tidy}" \
    -- $files > build/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/clang-tidy.log | sort -u; tail -3 build/clang-tidy.log; return 1; }
  head -1 build/clang-tidy.log
}

# --- release step (scripts/test-release.sh) ---
# A release with the lab's settings (the agents for Macs, Linux and Windows, cross-built) and its
# checks (scripts/test-release.sh); a Mac builds the agent natively. The g++ build's lab runs the
# release's Linux agents, and its Windows agent under Wine, too (network_lab_portable_*), once the
# step has ended: last, so that the step never holds up the others.
check_release() {
  [ "$(uname -s)" = Darwin ] || scripts/test-release.sh
}
release_lab=()
[ "$(uname -s)" = Darwin ] || release_lab=(-DNETCHECK_LAB_RELEASE_DIR="$root/build/release-test/out")
readonly kReleaseLabTests='^network_lab_portable_'
# --- end of release step ---

# --- package step (scripts/test-package.sh) ---
# The collector's Debian package: built, checked with lintian and systemd-analyze, then installed,
# used, removed, installed again and purged on this machine. Installing needs root, which the test
# command has in CI, on a machine that is thrown away; elsewhere without root it is left out, and
# under CI=true that fails the test command.
check_package() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "The package check needs root, to install the package: not run"
    [ "${CI:-}" != true ] || { echo "CI=true: root is required" >&2; return 1; }
    return 0
  fi
  scripts/test-package.sh build/package
}
# --- end of package step ---

case "${1:-}" in
  run)
    install_packages scripts/packages/run.txt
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
    echo "  download page for schools: https://localhost:$port/get (this machine's agent only)"
    echo "  log:      $demo/collector.log"
    echo "  database: $demo/netcheck.db"
    echo "  stop it:  kill $(cat "$demo/collector.pid")"
    ;;
  test)
    trap 'wait_for_background; print_steps' EXIT
    install_packages scripts/packages/*.txt
    install_browser_packages
    use_compiler_cache
    timed "format" check_format
    # The release, cross-built and checked from the start, beside everything else: much of it (the
    # compiler checks of each configure) runs on one core.
    beside release "release build and checks" build/release-step.log 10 check_release
    # One clang tree is both the ASan/UBSan test build and the fuzz build.
    timed "clang build (ASan, UBSan, fuzz)" configure_and_build build/clang \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitizer_build_type[@]}" \
      "${unity_build[@]}" "${clang_linker[@]}" "${compiler_cache[@]}" -DNETCHECK_SANITIZE=ON -DNETCHECK_FUZZ=ON \
      -DNETCHECK_WERROR=ON -DNETCHECK_BUILD_BENCH=OFF
    # The second compiler, for its warnings (as errors), a run of the tests without sanitizers and
    # the benchmarks' code. Optimising for debugging keeps g++'s flow-based warnings at half the
    # compile time of -O2 -g. Tests that do not depend on the compiler ran in the first build.
    beside gcc "gcc build" build/gcc-build.log 5 configure_and_build build/gcc \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG=-Og -DCMAKE_CXX_FLAGS_DEBUG=-Og "${unity_build[@]}" "${compiler_cache[@]}" \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON \
      ${release_lab[@]+"${release_lab[@]}"}
    beside tidy "clang-tidy" build/clang-tidy-step.log 15 check_tidy
    [ "$(uname -s)" = Darwin ] ||
      beside package "Debian package and its checks" build/package-step.log 10 check_package
    timed "clang tests and fuzzing" run_tests build/clang
    print_fuzz_summary build/clang
    finish_beside gcc
    # The collector's threads (worker pool, writer) under ThreadSanitizer: its tests only.
    beside tsan "ThreadSanitizer build" build/tsan-build.log 5 configure_and_build build/tsan \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitizer_build_type[@]}" \
      -DNETCHECK_TSAN=ON "${unity_build[@]}" "${clang_linker[@]}" "${compiler_cache[@]}" \
      -DNETCHECK_COMPILER_INDEPENDENT_TESTS=OFF -DNETCHECK_WERROR=ON
    timed "gcc tests" run_tests build/gcc -E "$kReleaseLabTests"
    finish_beside tsan
    TSAN_OPTIONS="suppressions=$root/cmake/tsan.supp" timed "ThreadSanitizer tests" run_tests build/tsan
    finish_beside release
    timed "lab with the release's agents" run_tests build/gcc -R "$kReleaseLabTests"
    finish_beside tidy
    [ "$(uname -s)" = Darwin ] || finish_beside package
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
