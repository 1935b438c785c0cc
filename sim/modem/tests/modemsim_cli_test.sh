#!/bin/sh
# modemsim as a program: serve on a temporary machine, drive it with commands, stop it.
. "$(dirname "$0")/../../common/testing/cli_frame.sh"
# The pipe is served for the machine whose root --root names: a machine of a net.
top=$root root=$top/HOST
trap 'finish; rm -rf "$top"' EXIT
mkdir "$root"
export ZARVEL_MODEMS=LINE1,LINE2
serve "$1" modem pipe/modemserver

"$sim" --root "$root" board 5551234 operator secret > /dev/null || fail "board"
"$sim" --root "$root" console 5551234 temperature 1 31.5 > /dev/null || fail "console"
"$sim" --root "$root" line 5550101 HOST > /dev/null || fail "line to this machine's board"
"$sim" --root "$root" line 5550102 NOWHERE 2> /dev/null && fail "line to no machine accepted"
"$sim" --root "$root" fault noise-before-hang-up 600 > /dev/null || fail "fault"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^modem LINE1 free calls 0" || fail "modem not shown: $out"
echo "$out" | grep -q "^modem LINE2 free" || fail "second modem not shown: $out"
echo "$out" | grep -q "^board 5551234 idle" || fail "board not shown: $out"
echo "$out" | grep -q "^board 5550101 idle" || fail "line not shown: $out"
"$sim" --root "$root" call LINE1 5551234 2> /dev/null && fail "call without a waiting modem accepted"
"$sim" --root "$root" console 5550000 power off 2> /dev/null && fail "console of no board accepted"
"$sim" --root "$root" fault loud on 2> /dev/null && fail "unknown fault accepted"
"$sim" --root "$root" faults clear > /dev/null || fail "faults clear"

stop_serving
echo ok
