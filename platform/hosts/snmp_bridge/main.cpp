// snmp_bridge: the SNMP service's side of extension agents. An AgentX subagent of net-snmp's
// snmpd that loads an extension agent (VltSnmp.so), registers the view the agent supports, serves
// GET and GET-NEXT there through SnmpExtensionQuery, and sends the agent's traps.
//
//   snmp_bridge --agentx SOCKET [--persistent-dir DIR] AGENT
//
// SOCKET is the master's AgentX socket (a path, or tcp:host:port). Runs until SIGTERM or SIGINT.
// Every call into the agent is made on net-snmp's main-loop thread, one binding at a time, so
// queries never overlap. A helper thread waits on the agent's trap event and wakes the loop
// through an eventfd.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "agent_side.h"

namespace {

bridge::Name View;
std::atomic<bool> Stopping{false};
int WakeFd = -1;

void OnSignal(int) { Stopping = true; }

// Puts the agent's answer into the request; false when its type cannot be carried.
bool Answer(netsnmp_variable_list* vb, const bridge::Answer& a) {
  std::vector<oid> name(a.name.begin(), a.name.end());
  switch (a.type) {
    case bridge::kInteger: {
      long number = a.number;
      snmp_set_var_objid(vb, name.data(), name.size());
      return snmp_set_var_typed_value(vb, ASN_INTEGER, &number, sizeof number) == 0;
    }
    case bridge::kCounter:
    case bridge::kGauge:
    case bridge::kTimeTicks: {
      u_long number = static_cast<u_long>(a.number);
      snmp_set_var_objid(vb, name.data(), name.size());
      return snmp_set_var_typed_value(vb, a.type, &number, sizeof number) == 0;
    }
    case bridge::kOctetString:
      snmp_set_var_objid(vb, name.data(), name.size());
      return snmp_set_var_typed_value(vb, ASN_OCTET_STR, a.text.data(), a.text.size()) == 0;
    default:
      return false;
  }
}

bridge::Name NameOf(const netsnmp_variable_list* vb) { return bridge::Name(vb->name, vb->name + vb->name_length); }

// Within the registered view, and before the end of the master's search range when it gave one.
bool InRegion(const bridge::Name& n, netsnmp_request_info* request) {
  std::vector<oid> name(n.begin(), n.end());
  std::vector<oid> view(View.begin(), View.end());
  if (name.size() < view.size() || snmp_oid_compare(name.data(), view.size(), view.data(), view.size()) != 0)
    return false;
  if (request->range_end && request->range_end_len > 0 &&
      snmp_oid_compare(name.data(), name.size(), request->range_end, request->range_end_len) >= 0)
    return false;
  return true;
}

void Get(netsnmp_agent_request_info* info, netsnmp_request_info* request) {
  bridge::Answer a = bridge::Query(false, NameOf(request->requestvb));
  if (a.status == bridge::kNoSuchName)
    netsnmp_set_request_error(info, request, SNMP_NOSUCHOBJECT);
  else if (a.status != 0 || !Answer(request->requestvb, a))
    netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
}

void GetNext(netsnmp_agent_request_info* info, netsnmp_request_info* request) {
  bridge::Name start = NameOf(request->requestvb);
  if (request->inclusive) {
    bridge::Answer exact = bridge::Query(false, start);
    if (exact.status == 0 && InRegion(exact.name, request)) {
      if (!Answer(request->requestvb, exact)) netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
      return;
    }
  }
  bridge::Answer a = bridge::Query(true, start);
  if (a.status != 0) {
    netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
    return;
  }
  // A name outside the view (the agent's prefix.20) ends this region: the value stays unset and
  // the master goes on past it.
  if (!InRegion(a.name, request)) return;
  if (!Answer(request->requestvb, a)) netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
}

int Handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* info,
            netsnmp_request_info* requests) {
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    switch (info->mode) {
      case MODE_GET: Get(info, r); break;
      case MODE_GETNEXT: GetNext(info, r); break;
      default: netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE); break;
    }
  }
  return SNMP_ERR_NOERROR;
}

// Sends every pending trap of the agent (v1 form: enterprise, generic, specific; as a v2
// notification its OID is enterprise.0.specific). The bindings are always empty.
void SendTraps() {
  bridge::Trap trap;
  while (bridge::NextTrap(&trap)) {
    std::vector<oid> enterprise(trap.enterprise.begin(), trap.enterprise.end());
    send_enterprise_trap_vars(trap.generic, trap.specific, enterprise.data(), static_cast<int>(enterprise.size()),
                              nullptr);
  }
}

void OnWake(int fd, void*) {
  uint64_t count = 0;
  if (::read(fd, &count, sizeof count) < 0) return;
  SendTraps();
}

// Waits on the agent's trap event (in slices, so that a stop is seen) and wakes the loop.
void WatchTrapEvent() {
  while (!Stopping) {
    bool signalled = bridge::WaitForTraps(200);
    if (signalled || Stopping) {
      uint64_t one = 1;
      if (::write(WakeFd, &one, sizeof one) < 0) std::perror("snmp_bridge: eventfd");
    }
  }
}

int Usage() {
  std::fprintf(stderr, "usage: snmp_bridge --agentx SOCKET [--persistent-dir DIR] AGENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket, persistent, agent;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--agentx" && i + 1 < argc) socket = argv[++i];
    else if (a == "--persistent-dir" && i + 1 < argc) persistent = argv[++i];
    else if (!a.empty() && a[0] != '-' && agent.empty()) agent = a;
    else return Usage();
  }
  if (socket.empty() || agent.empty()) return Usage();

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::string error;
  if (!bridge::LoadAgent(agent.c_str(), &View, &error)) {
    std::fprintf(stderr, "snmp_bridge: cannot use %s: %s\n", agent.c_str(), error.c_str());
    return 1;
  }
  std::vector<oid> view(View.begin(), View.end());

  snmp_enable_stderrlog();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socket.c_str());
  // Reconnect soon after the master restarts.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
  // The bridge has no configuration files of its own and keeps no state.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  if (!persistent.empty()) netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, persistent.c_str());
  init_agent("snmp_bridge");

  netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
      "VltSnmp", Handler, view.data(), view.size(), HANDLER_CAN_RONLY);
  if (!registration || netsnmp_register_handler(registration) != MIB_REGISTERED_OK) {
    std::fprintf(stderr, "snmp_bridge: cannot register the agent's view\n");
    return 1;
  }
  init_snmp("snmp_bridge");

  WakeFd = eventfd(0, EFD_CLOEXEC);
  if (WakeFd < 0) {
    std::perror("snmp_bridge: eventfd");
    return 1;
  }
  register_readfd(WakeFd, OnWake, nullptr);
  std::thread watcher(WatchTrapEvent);
  std::string dotted;
  for (oid id : view) dotted += "." + std::to_string(id);
  std::printf("snmp_bridge: serving view %s of %s\n", dotted.c_str(), agent.c_str());
  std::fflush(stdout);

  while (!Stopping) agent_check_and_process(1);

  watcher.join();
  snmp_shutdown("snmp_bridge");
  return 0;
}
