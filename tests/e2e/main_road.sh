#!/usr/bin/env bash
# The main road on one temporary machine: the K20 simulator serves the device, VltZrvSr runs
# under the service manager with Tavrix.HWX and Tavrix.EVX from an "Orvnt" directory, the SNMP
# agent VltSnmp runs under net-snmp's snmpd (through the AgentX bridge) with snmptrapd taking its
# traps, and a Thermal 1 reading past its upper warning threshold (then past its upper fatal one)
# reaches the event log, the network alerter, the SNMP manager, the speaker and the shutdown
# stand-in. snmpd and snmptrapd listen on loopback ports of their own.
#
#   main_road.sh BIN_DIR NET_DIR [MACHINE]
#
# With ZARVEL_SNMP_BENCH naming bench/snmp_bench, that benchmark runs against the live chain once
# the sensor values are seen.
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

sim_pid= snmpd_pid= trapd_pid= bridge_pid=
end_process() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  "$bin/scm" stop Zarvel >/dev/null 2>&1 || true
  for pid in "$bridge_pid" "$snmpd_pid" "$trapd_pid"; do
    if [[ -n $pid ]]; then end_process "$pid"; fi
  done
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

step "service"
"$bin/scm" create Zarvel "$orvnt/VltZrvSr"
"$bin/reg" add 'SYSTEM\CurrentControlSet\Services\Zarvel' Environment REG_MULTI_SZ \
  "ZARVEL_CLOCK_SCALE=$clock_scale" >/dev/null
timeout 30 "$bin/scm" start Zarvel
# The plug-ins are loaded on the service's own thread; the hardware plug-in then reads the
# device, which the simulator counts.
sim_reading() { "$bin/k20sim" show | grep '^waiting [1-9]' >/dev/null; }
wait_for 20 "event thread waiting on the device" sim_reading

step "SNMP service: snmpd with the agent's bridge, snmptrapd"
snmp=$root/snmp
mkdir -p "$snmp/persist"
# A UDP port on loopback that nothing listens on.
free_udp_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    if [[ -z $(ss -Hlun "( sport = :$port )") ]]; then echo "$port"; return 0; fi
  done
  fail "no free UDP port"
}
snmp_port=$(free_udp_port)
trap_port=$(free_udp_port)
[[ $trap_port != "$snmp_port" ]] || trap_port=$(free_udp_port)
# No configuration or state of the host's own SNMP installation is read or written.
export SNMP_PERSISTENT_DIR=$snmp/persist SNMPCONFPATH=$snmp
# Names are shown as numbers: no MIB files are loaded.
printf 'mibs :\n' >"$snmp/snmp.conf"
printf 'disableAuthorization yes\n' >"$snmp/snmptrapd.conf"
printf '%s\n' "agentaddress udp:127.0.0.1:$snmp_port" "master agentx" "agentXSocket $snmp/agentx.sock" \
  "agentXTimeout 10" "agentXRetries 0" "rocommunity public 127.0.0.1" \
  "trapsink 127.0.0.1:$trap_port public" "trap2sink 127.0.0.1:$trap_port public" >"$snmp/snmpd.conf"
snmptrapd -f -C -c "$snmp/snmptrapd.conf" -On -Lf "$snmp/traps.log" -p "$snmp/snmptrapd.pid" \
  "udp:127.0.0.1:$trap_port" >"$snmp/snmptrapd.out" 2>&1 &
trapd_pid=$!
snmpd -f -C -c "$snmp/snmpd.conf" -Lf "$snmp/snmpd.log" -p "$snmp/snmpd.pid" >"$snmp/snmpd.out" 2>&1 &
snmpd_pid=$!
wait_for 20 "snmpd's AgentX socket" test -S "$snmp/agentx.sock"
"$bin/snmp_bridge" --agentx "$snmp/agentx.sock" "$bin/VltSnmp.so" >"$snmp/bridge.log" 2>&1 &
bridge_pid=$!
snmp_get() { snmpget -v2c -c public -On -Oqv -t 5 -r 0 "127.0.0.1:$snmp_port" "$1" 2>/dev/null; }
view_served() { grep -s '^snmp_bridge: serving view ' "$snmp/bridge.log" >/dev/null; }
wait_for 20 "the bridge's view" view_served
view=$(sed -n 's/^snmp_bridge: serving view \([.0-9]*\) .*/\1/p' "$snmp/bridge.log")
echo "snmpd on udp 127.0.0.1:$snmp_port, traps to 127.0.0.1:$trap_port, agent view $view"
agent_answers() { [[ $(snmp_get "$view.1.1.0") == '"Veltro Palomir"' ]]; }
wait_for 30 "the agent's product name through snmpd" agent_answers
echo "sysDescr: $(snmp_get .1.3.6.1.2.1.1.1.0)"

step "walk of the agent's view"
snmpwalk -v2c -c public -On -t 10 -r 0 "127.0.0.1:$snmp_port" "$view" >"$snmp/walk.txt"
cat "$snmp/walk.txt"
# Every variable in order with its type.
expected_walk() {
  local g n
  for n in 1 2 3; do echo "1.$n.0 STRING"; done
  for n in 4 5 6 7; do echo "1.$n.0 INTEGER"; done
  echo "2.1.0 INTEGER"
  for n in 2 3 4 5 6 7; do echo "2.$n.0 STRING"; done
  for n in 1 2 3; do echo "3.$n.0 INTEGER"; done
  echo "3.4.0 STRING"
  echo "3.5.0 INTEGER"
  for g in 4:11 5:6 6:3 7:3 8:4 9:1 10:4 11:3 12:4 13:3 14:6 15:10; do
    for n in $(seq "${g#*:}"); do echo "${g%:*}.$n.0 INTEGER"; done
  done
  echo "16.44.0 INTEGER"
}
walked() { sed -n "s/^${view//./\\.}\.\([.0-9]*\) = \([A-Z]*\):.*/\1 \2/p" "$snmp/walk.txt"; }
diff <(expected_walk) <(walked) || fail "the walk differs from the agent's table"
grep -F "$view.2.5.0 = STRING: \"Veltro Zarvel Service Version 2.0 is RUNNING\"" "$snmp/walk.txt" >/dev/null ||
  fail "the agent does not see the monitoring service"

step "sensor values follow the simulator"
sensor_is() { [[ $(snmp_get "$view.$1") == "$2" ]]; }
"$bin/k20sim" set t1 3456
wait_for 20 "Thermal 1 of 34.56 as 345 at 15.4.0" sensor_is 15.4.0 345
"$bin/k20sim" set t1 3012
wait_for 20 "Thermal 1 of 30.12 as 301 at 15.4.0" sensor_is 15.4.0 301
echo "15.4.0 = $(snmp_get "$view.15.4.0"), 15.9.0 (-12 V) = $(snmp_get "$view.15.9.0")"
if [[ -n ${ZARVEL_SNMP_BENCH:-} ]]; then
  step "benchmark: a sensor GET beside snmpd's own sysDescr GET"
  ZARVEL_SNMP_PEER="udp:127.0.0.1:$snmp_port" ZARVEL_SNMP_VIEW=$view "$ZARVEL_SNMP_BENCH" --benchmark_min_time=2
fi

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
# As a v2c notification the trap is enterprise.0.specific; as a v1 trap, enterprise-specific.
trap_sent() { grep -F "OID: $view.0.$1" "$snmp/traps.log" >/dev/null; }
v1_trap_sent() { grep -F "Enterprise Specific Trap ($1)" "$snmp/traps.log" >/dev/null; }
wait_for 20 "enterprise trap 23 at snmptrapd" trap_sent 23
wait_for 10 "enterprise trap 23 (v1) at snmptrapd" v1_trap_sent 23
grep -F "$view" "$snmp/traps.log"
wait_for 10 "beep" spool_has beeps MessageBeep
"$bin/alerts" beeps

step "Thermal 1 past its upper fatal threshold (90.00)"
"$bin/k20sim" set t1 9100
wait_for 20 "event-log entry 0xC0000010 from K20" has_entry K20 0xC0000010
entries | grep '"source":"K20"' | grep '"id_hex":"0xC0000010"' | tee "$root/fatal.json"
grep -q '"strings":\["91.00"\]' "$root/fatal.json" || fail "value text of the fatal entry"
wait_for 20 "enterprise trap 24 at snmptrapd" trap_sent 24

step "a trap message of the earlier service"
# Security switch on (0x60000009) maps to enterprise-specific trap 6.
answer=$("$bin/e2e_legacy_trap" 0x60000009)
[[ $answer == "answer 1 1 0 0x60000009" ]] || fail "the agent answered '$answer'"
wait_for 20 "enterprise trap 6 at snmptrapd" trap_sent 6

step "the agent's own counters"
q1=$(snmp_get "$view.1.6.0")
q2=$(snmp_get "$view.1.6.0")
traps=$(snmp_get "$view.1.7.0")
echo "queries $q1 then $q2, traps $traps"
((q2 > q1)) || fail "1.6.0 does not count queries"
((traps >= 3)) || fail "1.7.0 counts $traps traps, not at least 3"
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
