#!/usr/bin/env bash
# From the command line: `scm create` + `scm start` run VltZrvSr on a temporary machine with
# fixture plug-ins, the event log shows it started, pause, interrogate and continue report their
# states, `scm stop` ends it with the stop event, and `scm delete` removes it.
# Arguments: BIN_DIR (the built programs) HWX EVX (fixture plug-ins)
set -euo pipefail
bin=$1 hwx=$2 evx=$3
net=$(mktemp -d /tmp/zarvel-svccli-XXXXXX)
export ZARVEL_NET=$net ZARVEL_MACHINE=CLITEST
root=$net/CLITEST
cleanup() {
  "$bin/scm" stop Zarvel >/dev/null 2>&1 || true
  rm -rf "$net"
}
trap cleanup EXIT
"$bin/machine" create CLITEST >/dev/null

mkdir -p "$root/install"
cp "$hwx" "$root/install/a.HWX"
cp "$evx" "$root/install/e.EVX"
export Orvnt=$root/install

source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\Zarvel'
"$bin/reg" add "$source_key" EventMessageFile REG_EXPAND_SZ "$bin/VltZrvSr" >/dev/null
"$bin/reg" add "$source_key" TypesSupported REG_DWORD 7 >/dev/null
"$bin/scm" create Zarvel "$bin/VltZrvSr"
timeout 30 "$bin/scm" start Zarvel | tee "$net/start.out"
grep -q RUNNING "$net/start.out"
timeout 10 "$bin/eventlog" | tee "$net/log1.out"
grep -q "The Veltro Zarvel Service has started." "$net/log1.out"
timeout 10 "$bin/scm" pause Zarvel | grep -q PAUSED
timeout 10 "$bin/scm" interrogate Zarvel | grep -q PAUSED
timeout 10 "$bin/scm" continue Zarvel | grep -q RUNNING
timeout 30 "$bin/scm" stop Zarvel | tee "$net/stop.out"
grep -q STOPPED "$net/stop.out"
timeout 10 "$bin/eventlog" | tee "$net/log2.out"
grep -q "The Veltro Zarvel Service has been stopped." "$net/log2.out"
timeout 10 "$bin/scm" query Zarvel | grep -q STOPPED
timeout 10 "$bin/scm" delete Zarvel | grep -q deleted
if timeout 10 "$bin/scm" query Zarvel 2>/dev/null; then exit 1; fi
