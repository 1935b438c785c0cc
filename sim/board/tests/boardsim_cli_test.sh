#!/bin/sh
# boardsim as a program: serve on a temporary machine, drive it with commands, stop it.
. "$(dirname "$0")/../../common/testing/cli_frame.sh"
serve "$1" kpx

"$sim" --root "$root" temperature remote 41.5 > /dev/null || fail "temperature"
"$sim" --root "$root" indicate 1802 > /dev/null || fail "indicate"
"$sim" --root "$root" delay 58 100 > /dev/null || fail "delay"
out=$("$sim" --root "$root" show) || fail "show"
echo "$out" | grep -q "^temperature Remote 41.5" || fail "reading not shown: $out"
echo "$out" | grep -q "^queued 1" || fail "indication not queued: $out"
"$sim" --root "$root" received > /dev/null || fail "received"
"$sim" --root "$root" voltage +9 1 2> /dev/null && fail "bad rail accepted"
"$sim" --root "$root" > /dev/null 2>&1 && fail "no command accepted"

stop_serving
echo ok
