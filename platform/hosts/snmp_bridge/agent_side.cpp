/*
 * Loads an extension agent as a shared library and translates between its C structures and the
 * bridge's own types. LoadAgent() must succeed first, because it fills the one shared TheAgent
 * through which the other calls go. Query() then serves single bindings, while WaitForTraps()
 * signals that NextTrap() should be called until it returns false. Results are copied out, so
 * callers hold no agent memory.
 */
#include "agent_side.h"

#include <dlfcn.h>

#include "plat/clock.h"
#include "plat/snmp.h"
#include "plat/sync.h"
#include "vltsnmp/extension.h"

namespace bridge {
namespace {

struct Agent {
  SnmpExtensionInitProc init = nullptr;
  SnmpExtensionQueryProc query = nullptr;
  SnmpExtensionTrapProc trap = nullptr;
  HANDLE trapEvent = nullptr;
};
Agent TheAgent;

Name ToName(const plat::AsnObjectIdentifier& oid) { return Name(oid.ids, oid.ids + oid.idLength); }

// One binding for the agent; what the agent puts in it is freed with the SNMP utility calls.
struct OneBinding {
  plat::SnmpVarBindList list{};
  explicit OneBinding(const Name& name) {
    list.len = 1;
    // Both the binding and its ids come from the SNMP allocator because the destructor's list free
    // releases them, along with whatever the agent has put in their place.
    list.list = static_cast<plat::SnmpVarBind*>(plat::SnmpUtilMemAlloc(sizeof(plat::SnmpVarBind)));
    auto& n = list.list[0].name;
    n.idLength = static_cast<UINT>(name.size());
    n.ids = static_cast<UINT*>(plat::SnmpUtilMemAlloc(static_cast<UINT>(name.size() * sizeof(UINT))));
    for (std::size_t i = 0; i < name.size(); ++i) n.ids[i] = static_cast<UINT>(name[i]);
    // A query carries no value; the agent fills in type and value.
    list.list[0].value.asnType = plat::ASN_NULL;
  }
  ~OneBinding() { plat::SnmpUtilVarBindListFree(&list); }
  OneBinding(const OneBinding&) = delete;
  OneBinding& operator=(const OneBinding&) = delete;
};

}  // namespace

bool LoadAgent(const char* path, Name* view, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here instead of during a later query. RTLD_LOCAL
  // keeps the agent's symbols from being used to resolve those of libraries loaded later.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    *error = dlerror();
    return false;
  }
  TheAgent.init = reinterpret_cast<SnmpExtensionInitProc>(dlsym(module, "SnmpExtensionInit"));
  TheAgent.query = reinterpret_cast<SnmpExtensionQueryProc>(dlsym(module, "SnmpExtensionQuery"));
  TheAgent.trap = reinterpret_cast<SnmpExtensionTrapProc>(dlsym(module, "SnmpExtensionTrap"));
  if (!TheAgent.init || !TheAgent.query || !TheAgent.trap) {
    *error = "it lacks the extension-agent entry points";
    return false;
  }
  plat::AsnObjectIdentifier supported{};
  // An agent that supports no identifiers is refused too, since an empty view would leave nothing
  // to register.
  if (!TheAgent.init(plat::GetTickCount(), &TheAgent.trapEvent, &supported) || supported.idLength == 0) {
    *error = "its SnmpExtensionInit failed";
    return false;
  }
  *view = ToName(supported);  // the agent keeps its own
  return true;
}

// Everything is copied into the Answer before `b` is destroyed and frees the agent's data.
Answer Query(bool next, const Name& name) {
  OneBinding b(name);
  plat::AsnInteger32 status = 0, index = 0;
  TheAgent.query(next ? plat::SNMP_PDU_GETNEXT : plat::SNMP_PDU_GET, &b.list, &status, &index);
  Answer a;
  a.status = status;
  const plat::SnmpVarBind& v = b.list.list[0];
  a.name = ToName(v.name);
  a.type = v.value.asnType;
  // INTEGER is read as signed and the other numeric types as unsigned, so with a 64-bit long the
  // bits 0xFFFFFFFF give -1 or 4294967295. Strings are copied by length, which preserves zero
  // bytes.
  if (a.type == plat::ASN_INTEGER)
    a.number = v.value.asnValue.number;
  else if (a.type == plat::ASN_OCTETSTRING)
    a.text.assign(reinterpret_cast<const char*>(v.value.asnValue.string.stream), v.value.asnValue.string.length);
  else
    a.number = static_cast<long>(v.value.asnValue.unsigned32);
  return a;
}

bool WaitForTraps(unsigned milliseconds) {
  // A time-out and a failed wait both give false.
  return plat::WaitForSingleObject(TheAgent.trapEvent, milliseconds) == plat::WAIT_OBJECT_0;
}

// `trap` is written only when true is returned.
bool NextTrap(Trap* trap) {
  plat::AsnObjectIdentifier enterprise{};
  plat::AsnInteger32 generic = 0, specific = 0;
  DWORD stamp = 0;  // the master's sysUpTime stands for it
  plat::SnmpVarBindList bindings{};
  if (!TheAgent.trap(&enterprise, &generic, &specific, &stamp, &bindings)) return false;
  trap->enterprise = ToName(enterprise);
  trap->generic = generic;
  trap->specific = specific;
  return true;
}

}  // namespace bridge
