# Sourced by the simulators' command-line tests. `serve SIM DEVICE [SERVED]` starts "SIM --root
# $root serve" on a fresh machine root and waits (at most 10 s) for its control socket and for
# what it serves (SERVED under the root, by default its device socket dev/DEVICE);
# `stop_serving` ends it with SIGTERM, waits for it (at most 5 s) and checks that it exited
# cleanly, left no device socket behind and answers no more. `fail` ends the test.
set -u
root=$(mktemp -d)
pid=""
finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$root"
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

serve() {
  sim=$1 device=$2
  "$sim" --root "$root" serve > "$root/out" &
  pid=$!
  i=0
  until [ -S "$root/sim/$device.ctl" ]; do
    i=$((i + 1)); [ $i -gt 200 ] && fail "no control socket"; sleep 0.05
  done
  [ -S "$root/${3:-dev/$device}" ] || fail "no ${3:-device socket}"
}

stop_serving() {
  kill -TERM "$pid"
  i=0
  while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "did not stop"; sleep 0.05
  done
  wait "$pid" || fail "exit status"
  pid=""
  [ -e "$root/dev/$device" ] && fail "device socket left behind"
  "$sim" --root "$root" show 2> /dev/null && fail "answered after stopping"
  return 0
}
