#!/bin/sh
# boardsim as a program: serve on a temporary machine, drive it with commands, stop it.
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
until [ -S "$root/sim/kpx.ctl" ]; do
  i=$((i + 1)); [ $i -gt 200 ] && fail "no control socket"; sleep 0.05
done
[ -S "$root/dev/kpx" ] || fail "no device socket"

"$sim" --root "$root" temperature remote 41.5 > /dev/null || fail "temperature"
"$sim" --root "$root" indicate 1802 > /dev/null || fail "indicate"
"$sim" --root "$root" delay 58 100 > /dev/null || fail "delay"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^temperature Remote 41.5" || fail "reading not shown: $out"
echo "$out" | grep -q "^queued 1" || fail "indication not queued: $out"
"$sim" --root "$root" received > /dev/null || fail "received"
"$sim" --root "$root" voltage +9 1 2> /dev/null && fail "bad rail accepted"
"$sim" --root "$root" > /dev/null 2>&1 && fail "no command accepted"

kill "$pid"
i=0
while kill -0 "$pid" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 100 ] && fail "did not stop"; sleep 0.05
done
wait "$pid" || fail "exit status"
pid=""
[ -e "$root/dev/kpx" ] && fail "device socket left behind"
"$sim" --root "$root" show 2> /dev/null && fail "answered after stopping"
echo ok
