// An SNMP GET of a K20 sensor variable (through snmpd, the AgentX bridge, VltSnmp and a current-
// values request to the monitoring service) beside a GET of snmpd's own sysDescr.0 (the raw
// bound: the same manager round trip without the agent), in one run. It needs the whole chain
// running; tests/e2e/main_road.sh starts it and runs this program when ZARVEL_SNMP_BENCH names it:
//
//   ZARVEL_SNMP_BENCH=build/bench/bin/snmp_bench tests/e2e/main_road.sh BIN NET
//
// The chain is given as ZARVEL_SNMP_PEER (udp host:port) and ZARVEL_SNMP_VIEW (the agent's
// view, dotted). Loopback only.
#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ratio_reporter.h"

namespace {

netsnmp_session* Session = nullptr;
std::vector<oid> SensorName;                                  // view.15.4.0: Thermal 1
const std::vector<oid> SysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};

bool Get(const std::vector<oid>& name) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(pdu, name.data(), name.size());
  netsnmp_pdu* response = nullptr;
  int status = snmp_synch_response(Session, pdu, &response);
  bool ok = status == STAT_SUCCESS && response && response->errstat == SNMP_ERR_NOERROR && response->variables &&
            response->variables->type != SNMP_NOSUCHOBJECT;
  if (response) snmp_free_pdu(response);
  return ok;
}

void SensorGet(benchmark::State& state) {
  for (auto _ : state)
    if (!Get(SensorName)) state.SkipWithError("GET of the sensor variable failed");
}

void SysDescrGet(benchmark::State& state) {
  for (auto _ : state)
    if (!Get(SysDescr)) state.SkipWithError("GET of sysDescr.0 failed");
}

BENCHMARK(SysDescrGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(SensorGet)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* peer = std::getenv("ZARVEL_SNMP_PEER");
  const char* view = std::getenv("ZARVEL_SNMP_VIEW");
  if (!peer || !view) {
    std::fprintf(stderr, "snmp_bench: set ZARVEL_SNMP_PEER and ZARVEL_SNMP_VIEW (see the file's head)\n");
    return 2;
  }
  for (const char* p = view; *p;) {
    char* end = nullptr;
    if (*p == '.') ++p;
    SensorName.push_back(std::strtoul(p, &end, 10));
    p = end;
  }
  SensorName.insert(SensorName.end(), {15, 4, 0});

  // The configuration is the main road's (SNMPCONFPATH): names stay numbers, no MIB is loaded.
  init_snmp("snmp_bench");
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.peername = const_cast<char*>(peer);
  settings.version = SNMP_VERSION_2c;
  static u_char community[] = "public";
  settings.community = community;
  settings.community_len = sizeof community - 1;
  settings.timeout = 5000000;
  settings.retries = 0;
  Session = snmp_open(&settings);
  if (!Session) {
    std::fprintf(stderr, "snmp_bench: cannot open a session to %s\n", peer);
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"sensor GET / sysDescr GET", "SensorGet", "SysDescrGet"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  snmp_close(Session);
  return 0;
}
