#!/bin/sh
# k20sim as a program: serve on a temporary machine, drive it with commands, stop it.
set -u
sim="$1"
root=$(mktemp -d)
pid=""
finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$root"
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$sim" --root "$root" serve > "$root/out" &
pid=$!
i=0
until [ -S "$root/sim/tavrix.ctl" ]; do
  i=$((i + 1)); [ $i -gt 200 ] && fail "no control socket"; sleep 0.05
done
[ -S "$root/dev/tavrix" ] || fail "no device socket"

"$sim" --root "$root" set t1 9100 > /dev/null || fail "set"
"$sim" --root "$root" log add 8 99 12 31 23 59 58 0x34 0x12 > /dev/null || fail "log add"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^values 9100 3300" || fail "reading not shown: $out"
echo "$out" | grep -q "^pending 0x20002000" || fail "threshold watch: $out"
echo "$out" | grep -q "^log 1" || fail "log: $out"
"$sim" --root "$root" set t9 1 2> /dev/null && fail "bad sensor accepted"
"$sim" --root "$root" > /dev/null 2>&1 && fail "no command accepted"

kill -TERM "$pid"
i=0
while kill -0 "$pid" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 100 ] && fail "did not stop"; sleep 0.05
done
wait "$pid" || fail "exit status"
pid=""
[ -e "$root/dev/tavrix" ] && fail "device socket left behind"
"$sim" --root "$root" show 2> /dev/null && fail "answered after stopping"
echo ok
