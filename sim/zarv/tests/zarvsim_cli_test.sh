#!/bin/sh
# zarvsim as a program: serve on a temporary machine, drive it with commands, stop it.
. "$(dirname "$0")/../../common/testing/cli_frame.sh"
serve "$1" zarv

"$sim" --root "$root" event 3 2 > /dev/null || fail "event"
"$sim" --root "$root" errorlog fill 100 > /dev/null || fail "errorlog fill"
"$sim" --root "$root" dvm 4 452 > /dev/null || fail "dvm"
"$sim" --root "$root" supplies 0x07 0 0x02 0 0 > /dev/null || fail "supplies"
"$sim" --root "$root" fail 0x8001E040 1117 always > /dev/null || fail "fail"
"$sim" --root "$root" answer 0x814 31 > /dev/null || fail "answer"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^dvm .* 4=452 " || fail "reading not shown: $out"
echo "$out" | grep -q "^supplies 07 00 02 00 00$" || fail "supplies: $out"
echo "$out" | grep -q "^queued 1$" || fail "event not queued: $out"
echo "$out" | grep -q "^errorlog 1$" || fail "error log: $out"
echo "$out" | grep -q "^power-off none$" || fail "power-off: $out"
[ "$("$sim" --root "$root" get queued)" = "ok 1" ] || fail "get queued"
"$sim" --root "$root" dvm 99 1 2> /dev/null && fail "bad channel accepted"
"$sim" --root "$root" > /dev/null 2>&1 && fail "no command accepted"

stop_serving
echo ok
