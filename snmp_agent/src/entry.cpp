// The extension-agent entry points.
#include "agent.h"
#include "plat/clock.h"
#include "vltsnmp/extension.h"

using namespace plat;

namespace {
// Passes the host's calls on to the agent and keeps the binding list handed out with traps.
// SnmpExtensionInit must run first, since it sets the time reference and inventory that later
// calls use.
SnmpVarBindList TrapBindings;  // always empty
}

extern "C" BOOL SnmpExtensionInit(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* supportedView) {
  vltsnmp::TimeZeroReference = timeZeroReference;
  if (!vltsnmp::CreateTrapEvent(trapEvent)) return FALSE;
  *supportedView = vltsnmp::MibPrefix();
  TrapBindings = {};
  vltsnmp::TakeInventory();
  return vltsnmp::StartTrapPipe() ? TRUE : FALSE;
}

extern "C" BOOL SnmpExtensionQuery(BYTE requestType, SnmpVarBindList* bindings, AsnInteger32* errorStatus,
                                   AsnInteger32* errorIndex) {
  vltsnmp::Query(requestType, bindings, errorStatus, errorIndex);
  return TRUE;
}

extern "C" BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* genericTrap,
                                  AsnInteger32* specificTrap, DWORD* timeStamp, SnmpVarBindList* bindings) {
  // With no trap pending, the remaining outputs stay untouched. The time stamp is in hundredths of
  // a second: 12,340 ms after the reference gives 1,234.
  if (!vltsnmp::CollectPendingTrap(genericTrap, specificTrap)) return FALSE;
  *enterprise = vltsnmp::MibPrefix();
  *timeStamp = (GetTickCount() - vltsnmp::TimeZeroReference) / 10;
  *bindings = TrapBindings;
  return TRUE;
}
