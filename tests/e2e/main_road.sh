#!/usr/bin/env bash
# The main road on one temporary machine: the K20 simulator serves the device, VltZrvSr runs
# under the service manager with Tavrix.HWX and Tavrix.EVX from an "Orvnt" directory, and a
# Thermal 1 reading past its upper warning threshold (then past its upper fatal one) reaches the
# event log, the network alerter, the speaker and the shutdown stand-in.
#
#   main_road.sh BIN_DIR NET_DIR [MACHINE]
#
# BIN_DIR holds the built programs and plug-ins; NET_DIR is the net the machine is made in (it
# must not hold the machine yet). Everything started is stopped on exit; the machine stays in
# NET_DIR for a look. Every wait is bounded.
set -euo pipefail

bin=$(cd "$1" && pwd)
net=$(mkdir -p "$2" && cd "$2" && pwd)
machine=${3:-MAINROAD}
export ZARVEL_NET=$net ZARVEL_MACHINE=$machine
# The service's clock runs fast, so the 15-second countdown and the beep pauses take a moment;
# the tools here keep real time, so their own time-outs stay as long as they are.
clock_scale=${ZARVEL_CLOCK_SCALE:-20}
unset ZARVEL_CLOCK_SCALE
root=$net/$machine

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

# Polls `check` (a command) every 0.2 s for at most `seconds`.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 5))
  until "$@"; do
    tries=$((tries - 1))
    ((tries > 0)) || fail "no $what within ${seconds} s"
    sleep 0.2
  done
}

sim_pid= trap_pid=
end_process() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  "$bin/scm" stop Zarvel >/dev/null 2>&1 || true
  if [[ -n $trap_pid ]]; then end_process "$trap_pid"; fi
  if [[ -n $sim_pid ]]; then end_process "$sim_pid"; fi
}
trap cleanup EXIT

step "machine $machine in $net"
# A fresh machine names no power-off command, so the shutdown below is only recorded.
[[ ! -e $root ]] || fail "$root exists already; give a new net directory"
"$bin/machine" create "$machine" >/dev/null
orvnt=$root/Orvnt
mkdir -p "$orvnt"
cp "$bin/VltZrvSr" "$bin/Tavrix.HWX" "$bin/Tavrix.EVX" "$orvnt/"
"$bin/reg" add 'SYSTEM\CurrentControlSet\Control\Session Manager\Environment' Orvnt REG_SZ "$orvnt" >/dev/null
"$bin/eventlog" register --source Zarvel --file "$orvnt/VltZrvSr"
"$bin/eventlog" register --source K20 --file "$orvnt/Tavrix.EVX"
ls "$orvnt"

step "K20 simulator"
"$bin/k20sim" serve >"$root/k20sim.log" 2>&1 &
sim_pid=$!
wait_for 10 "simulator" "$bin/k20sim" show >/dev/null 2>&1
"$bin/k20sim" show | sed -n '1,3p'

step "trap pipe of the SNMP agent (a listener)"
"$bin/e2e_trap_listener" >"$root/traps.log" 2>&1 &
trap_pid=$!
wait_for 10 "trap pipe" test -S "$root/pipe/vltsnmp"
echo "listening; traps go to $root/traps.log"

step "service"
"$bin/scm" create Zarvel "$orvnt/VltZrvSr"
"$bin/reg" add 'SYSTEM\CurrentControlSet\Services\Zarvel' Environment REG_MULTI_SZ \
  "ZARVEL_CLOCK_SCALE=$clock_scale" >/dev/null
timeout 30 "$bin/scm" start Zarvel
# The plug-ins are loaded on the service's own thread; the hardware plug-in then reads the
# device, which the simulator counts.
sim_reading() { "$bin/k20sim" show | grep '^waiting [1-9]' >/dev/null; }
wait_for 20 "event thread waiting on the device" sim_reading

entries() { "$bin/eventlog" --json; }
has_entry() { entries | grep "\"source\":\"$1\"" | grep "\"id_hex\":\"$2\"" >/dev/null; }
spool_has() { [[ -f $root/spool/$1 ]] && grep -q "$2" "$root/spool/$1"; }

step "Thermal 1 past its upper warning threshold (75.00)"
"$bin/k20sim" set t1 8000
wait_for 20 "event-log entry 0x80000001 from K20" has_entry K20 0x80000001
entries | grep '"source":"K20"' | grep '"id_hex":"0x80000001"' | tee "$root/warning.json"
grep -q '"strings":\["80.00"\]' "$root/warning.json" || fail "value text of the warning"
grep -q 'The Thermal1 sensor has reported a temperature high condition.*The value reported is 80.00.' \
  "$root/warning.json" || fail "text of the warning entry"
"$bin/eventlog" | grep -A3 '0x80000001' | head -8 || true

step "network alert, trap and beep"
wait_for 10 "network alert" spool_has alerts 'The value reported is 80.00.'
"$bin/alerts" alerts
trap_sent() { grep -F "trap 2 3 0 0 | 6 $1 0" "$root/traps.log" >/dev/null; }
wait_for 10 "trap record 23" trap_sent 23
cat "$root/traps.log"
wait_for 10 "beep" spool_has beeps MessageBeep
"$bin/alerts" beeps

step "Thermal 1 past its upper fatal threshold (90.00)"
"$bin/k20sim" set t1 9100
wait_for 20 "event-log entry 0xC0000010 from K20" has_entry K20 0xC0000010
entries | grep '"source":"K20"' | grep '"id_hex":"0xC0000010"' | tee "$root/fatal.json"
grep -q '"strings":\["91.00"\]' "$root/fatal.json" || fail "value text of the fatal entry"
wait_for 10 "trap record 24" trap_sent 24
# No desktop: three rounds of 440/880/440 Hz, the event, the countdown, then the recorded request.
beeps_done() { [[ $(grep -cP '\tBeep\t440\t' "$root/spool/beeps" 2>/dev/null) -ge 6 ]]; }
wait_for 30 "the shutdown beeps" beeps_done
"$bin/alerts" beeps | tail -n 9
no_desktop() { has_entry Zarvel 0x40000020; }
wait_for 20 "event 0x40000020" no_desktop
if [[ $(id -u) == 0 ]]; then
  # The shutdown stand-in records the request; it never powers anything off.
  shutdown_recorded() { grep -sP '\tExitWindowsEx\t0x0*[cC]$' "$root/spool/shutdown" >/dev/null; }
  wait_for 30 "recorded power-off request (flags 12)" shutdown_recorded
  cat "$root/spool/shutdown"
  wait_for 10 "event 0x4000001D" has_entry Zarvel 0x4000001D
else
  # Without the shutdown privilege the request is refused and logged.
  wait_for 30 "event 0xC000001C" has_entry Zarvel 0xC000001C
fi
"$bin/eventlog" | grep -E -A1 'id 0x(4000001D|4000001F|C000001C|40000020)' || true

step "stop"
timeout 30 "$bin/scm" stop Zarvel
echo "the machine stays in $root"
