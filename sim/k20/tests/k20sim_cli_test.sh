#!/bin/sh
# k20sim as a program: serve on a temporary machine, drive it with commands, stop it.
. "$(dirname "$0")/../../common/testing/cli_frame.sh"
serve "$1" tavrix

"$sim" --root "$root" set t1 9100 > /dev/null || fail "set"
"$sim" --root "$root" log add 8 99 12 31 23 59 58 0x34 0x12 > /dev/null || fail "log add"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^values 9100 3300" || fail "reading not shown: $out"
echo "$out" | grep -q "^pending 0x20002000" || fail "threshold watch: $out"
echo "$out" | grep -q "^log 1" || fail "log: $out"
"$sim" --root "$root" set t9 1 2> /dev/null && fail "bad sensor accepted"
"$sim" --root "$root" > /dev/null 2>&1 && fail "no command accepted"

stop_serving
echo ok
