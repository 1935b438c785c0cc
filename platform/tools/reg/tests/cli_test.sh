#!/bin/bash
# The machine and reg tools from the command line, on a temporary net.
#   cli_test.sh MACHINE_BINARY REG_BINARY
set -u
machine_tool=$1
reg_tool=$2
net=$(mktemp -d /tmp/zarvel-cli-XXXXXX)
trap 'rm -rf "$net"' EXIT
chmod 755 "$net"
export ZARVEL_NET=$net ZARVEL_MACHINE=HOST1
failures=0

# run EXPECTED_RC PATTERN CMD...: the command's exit code and a line of its output (stdout and
# stderr together) must match.
run() {
  local want_rc=$1 pattern=$2
  shift 2
  local out rc
  out=$(timeout 20 "$@" 2>&1)
  rc=$?
  if [[ $rc -ne $want_rc ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAILED: $* (rc $rc, wanted $want_rc, /$pattern/):"
    echo "$out"
    failures=$((failures + 1))
  fi
}
# Errors are one line.
one_line_error() {
  local out
  out=$(timeout 20 "$@" 2>&1 >/dev/null)
  if [[ $? -eq 0 || $(wc -l <<<"$out") -ne 1 ]]; then
    echo "FAILED: $* should fail with one line, gave: $out"
    failures=$((failures + 1))
  fi
}

tz='CET-1CEST,M3.5.0,M10.5.0/3'
run 0 "^$net/HOST1\$" "$machine_tool" create host1
run 0 "SRV2" "$machine_tool" create '\\srv2' --computer-name SERVER-TWO --bios-version "Board 1.2" \
  --bios-version "Extra 7" --bios-date 12/31/99 --tz "$tz" --tz-standard-name "Central Standard Time"
one_line_error "$machine_tool" create srv2
one_line_error "$machine_tool" create "../evil"
one_line_error "$machine_tool" create srv3 --bios-date 1999-12-31
one_line_error "$machine_tool" create srv3 --tz Nowhere/Atlantis
run 0 "^SRV2\$" "$machine_tool" list
run 0 "^$net/SRV2\$" "$machine_tool" path srv2
one_line_error "$machine_tool" path nosuch

# Seeded values.
sys='HKLM\SYSTEM\CurrentControlSet'
run 0 'ComputerName +REG_SZ +"HOST1"' "$reg_tool" query "$sys\\Control\\ComputerName\\ComputerName" ComputerName
run 0 'ComputerName +REG_SZ +"SERVER-TWO"' "$reg_tool" --machine srv2 query "$sys\\Control\\ComputerName\\ComputerName" ComputerName
run 0 'SystemBiosVersion +REG_MULTI_SZ +"Board 1.2", "Extra 7"' "$reg_tool" -m SRV2 query 'HARDWARE\DESCRIPTION\System'
run 0 'SystemBiosDate +REG_SZ +"12/31/99"' "$reg_tool" -m SRV2 query 'HARDWARE\DESCRIPTION\System' SystemBiosDate
tzkey="$sys\\control\\TimeZoneInformation"
run 0 'Bias +REG_DWORD +0xffffffc4' "$reg_tool" -m SRV2 query "$tzkey" Bias
run 0 'DaylightBias +REG_DWORD +0xffffffc4' "$reg_tool" -m SRV2 query "$tzkey" DaylightBias
run 0 'StandardName +REG_SZ +"Central Standard Time"' "$reg_tool" -m SRV2 query "$tzkey" StandardName
run 0 'DaylightName +REG_SZ +"CEST"' "$reg_tool" -m SRV2 query "$tzkey" DaylightName
# Last Sunday of March at 02:00, last Sunday of October at 03:00.
run 0 'DaylightStart +REG_BINARY +00 00 03 00 00 00 05 00 02 00 00 00 00 00 00 00' "$reg_tool" -m SRV2 query "$tzkey" DaylightStart
run 0 'StandardStart +REG_BINARY +00 00 0a 00 00 00 05 00 03 00 00 00 00 00 00 00' "$reg_tool" -m SRV2 query "$tzkey" StandardStart

# Without options the values come from the host: its BIOS (or a stand-in) and the zone in force.
run 0 'SystemBiosVersion +REG_MULTI_SZ +"[^"]+"' "$reg_tool" query 'HARDWARE\DESCRIPTION\System' SystemBiosVersion
run 0 'SystemBiosDate +REG_SZ +"[0-9]{2}/[0-9]{2}/[0-9]{2}"' "$reg_tool" query 'HARDWARE\DESCRIPTION\System' SystemBiosDate
run 0 "^$net/HOST3\$" env TZ='EST5EDT,M3.2.0,M11.1.0' "$machine_tool" create host3
run 0 'Bias +REG_DWORD +0x0000012c' "$reg_tool" -m host3 query "$tzkey" Bias
run 0 'DaylightName +REG_SZ +"EDT"' "$reg_tool" -m host3 query "$tzkey" DaylightName
# Second Sunday of March at 02:00.
run 0 'DaylightStart +REG_BINARY +00 00 03 00 00 00 02 00 02 00 00 00 00 00 00 00' "$reg_tool" -m host3 query "$tzkey" DaylightStart

# add, query, list, export, delete.
run 0 '' "$reg_tool" add 'SOFTWARE\Zarvel\Agent' Name REG_SZ 'two words'
run 0 '' "$reg_tool" add 'software\zarvel\agent' Count REG_DWORD 0x10
run 0 '' "$reg_tool" add 'SOFTWARE\Zarvel\Agent' Blob REG_BINARY 'de ad be ef'
run 0 '' "$reg_tool" add 'SOFTWARE\Zarvel\Agent\Child'
run 0 'Count +REG_DWORD +0x00000010 \(16\)' "$reg_tool" query 'SOFTWARE\ZARVEL\AGENT' count
run 0 '^    Child\\$' "$reg_tool" list 'SOFTWARE\Zarvel\Agent'
run 0 'Name +REG_SZ +"two words"' "$reg_tool" list 'SOFTWARE\Zarvel\Agent'
run 0 '^"Blob" = REG_BINARY de ad be ef$' "$reg_tool" export 'SOFTWARE\Zarvel'
run 0 '^\[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarvel\\Agent\\Child\]$' "$reg_tool" export
run 0 '' "$reg_tool" delete 'SOFTWARE\Zarvel\Agent' Blob
one_line_error "$reg_tool" query 'SOFTWARE\Zarvel\Agent' Blob
run 0 '' "$reg_tool" delete 'SOFTWARE\Zarvel'
one_line_error "$reg_tool" list 'SOFTWARE\Zarvel'
run 1 'error 2 \(not found\)' "$reg_tool" query 'SOFTWARE\Zarvel'
one_line_error "$reg_tool" add 'SOFTWARE\X' V REG_DWORD 4294967296
one_line_error "$reg_tool" add 'SOFTWARE\X' V REG_WHATEVER 1
run 1 'error 53' "$reg_tool" --machine nosuch list 'SOFTWARE'
one_line_error "$reg_tool" frobnicate 'SOFTWARE'
one_line_error "$reg_tool" add 'SOFTWARE\X' V
one_line_error "$machine_tool" frobnicate
# The other machine was not touched by the local writes.
run 1 'error 2' "$reg_tool" -m srv2 list 'SOFTWARE\Zarvel'

# Others than root may read but not write.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  run 0 'ComputerName +REG_SZ +"HOST1"' "${nobody[@]}" "$reg_tool" query "$sys\\Control\\ComputerName\\ComputerName"
  run 1 'error 5 \(access denied\)' "${nobody[@]}" "$reg_tool" add 'SOFTWARE\Nobody' V REG_SZ x
fi

[[ $failures -eq 0 ]] && echo "all passed"
exit $((failures > 0))
