# shellcheck shell=bash
# The steps of the test command (setup.sh); source it, do not run it.
#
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
