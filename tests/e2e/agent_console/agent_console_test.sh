#!/usr/bin/env bash
# Runs the built agent as a person would, with standard input from a pipe and from /dev/null, and
# with standard output closed or cut short, and checks that every run ends with exit status 0.
# The agent runs in a network namespace of its own with only loopback, so nothing it does can
# reach another host.
set -u
agent=$1
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2 to make a network namespace"
  # Under CI a skip would pass unnoticed: there the missing prerequisite fails the test.
  [ "${CI:-}" = true ] && { echo "missing prerequisite (CI=true, so this fails)"; exit 1; }
  exit 77
fi
ns="nc-console-$$"
work=$(mktemp -d)
cleanup() {
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
ip netns add "$ns" || exit 1
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf 'nameserver 127.0.0.1\n' > "/etc/netns/$ns/resolv.conf"

passes=0
failures=0
check() {  # name, exit status of the condition
  if [ "$2" = 0 ]; then
    echo "ok   $1"
    passes=$((passes + 1))
  else
    echo "FAIL $1"
    failures=$((failures + 1))
  fi
}
run() { ip netns exec "$ns" env PATH=/usr/bin:/bin "$agent" "$@"; }

banner=$'=====================================\n    网络环境连通性与 DNS 自检工具\n=====================================\n请输入您的学校名称 (按回车确认): 正在收集网络信息，请稍候...\n\n学校名称:      '

printf '  第一中学\r\nsecond line\n' | run > "$work/pipe.out"
check "input from a pipe exits 0" $?
[ "$(head -c "$(printf %s "$banner" | wc -c)" "$work/pipe.out")" = "$banner" ] && grep -qx '学校名称:      第一中学' "$work/pipe.out"
check "banner, prompt and the trimmed name" $?
grep -qx '注意事项 dns拨测只使用出网网卡的首DNS进行拨测' "$work/pipe.out"
check "report ends with the note line" $?

run < /dev/null > "$work/null.out"
check "input from /dev/null exits 0" $?
grep -qx '学校名称:      未知学校' "$work/null.out"
check "empty input gives the unknown-school name" $?

printf 'x\n' | run >&-
check "closed standard output exits 0" $?

# The reader goes away after the first bytes: later writes meet a broken pipe.
printf 'x\n' | { run; echo "$?" > "$work/status"; } | head -c 1 > /dev/null
wait
[ "$(cat "$work/status")" = 0 ]
check "broken pipe on standard output exits 0" $?

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
