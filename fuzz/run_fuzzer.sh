#!/usr/bin/env bash
# Fuzzes one target for a fixed time, starting from its checked-in corpus and what earlier runs in
# this build tree found, and prints the edge count reached (libFuzzer's "cov:"), so that a build
# whose code under test lacks coverage instrumentation shows as a low count.
#   run_fuzzer.sh FUZZER SEED_CORPUS WORK_DIR SECONDS
# A crash, leak or timeout fails the run; its input stays in WORK_DIR as crash-*, leak-* or
# timeout-*, and the log as WORK_DIR/fuzz.log.
set -uo pipefail

fuzzer=${1:?fuzzer binary}
seeds=${2:?seed corpus}
work=${3:?work folder}
seconds=${4:?seconds}
name=$(basename "$fuzzer")

mkdir -p "$work/corpus"
rm -f "$work/summary.txt"
log=$work/fuzz.log
# New inputs go to the first folder (the build tree's); the checked-in seeds are only read.
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" > "$log" 2>&1
status=$?

coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "$name: cov ${coverage:-?} (edges reached), ${runs:-?} runs, at most ${seconds} s" | tee "$work/summary.txt"
if [ "$status" -ne 0 ]; then
  echo "$name: the fuzzer failed (exit $status); its log: $log" >&2
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$artifact" ] && echo "$name: failing input kept as $artifact" >&2
  done
  tail -n 60 "$log" >&2
  exit 1
fi
if [ -z "$coverage" ]; then
  echo "$name: no coverage figure in the log ($log)" >&2
  exit 1
fi
