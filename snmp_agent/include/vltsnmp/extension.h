// The extension-agent entry points VltSnmp exports, as a host (the SNMP service bridge) calls
// them. Calls to SnmpExtensionQuery must not overlap; SnmpExtensionTrap may run beside it.
#pragma once
#include "plat/snmp.h"
#include "plat/types.h"

#define VLTSNMP_ENTRY __attribute__((visibility("default")))

extern "C" {
// timeZeroReference: the host's tick count (plat::GetTickCount) at its start. Returns the trap
// event (signalled when traps are pending) and the view the agent serves (owned by the agent).
VLTSNMP_ENTRY BOOL SnmpExtensionInit(DWORD timeZeroReference, HANDLE* trapEvent, plat::AsnObjectIdentifier* supportedView);
// requestType: SNMP_PDU_GET, SNMP_PDU_GETNEXT or SNMP_PDU_SET. Binding names and values are
// replaced in place (allocated with SnmpUtilMemAlloc). Always TRUE.
VLTSNMP_ENTRY BOOL SnmpExtensionQuery(BYTE requestType, plat::SnmpVarBindList* bindings, plat::AsnInteger32* errorStatus,
                                      plat::AsnInteger32* errorIndex);
// One pending trap per TRUE; FALSE when none is left. The enterprise and the (empty) binding
// list stay owned by the agent.
VLTSNMP_ENTRY BOOL SnmpExtensionTrap(plat::AsnObjectIdentifier* enterprise, plat::AsnInteger32* genericTrap,
                       plat::AsnInteger32* specificTrap, DWORD* timeStamp, plat::SnmpVarBindList* bindings);
}

// The entry points' types, for hosts that bind them by name.
using SnmpExtensionInitProc = decltype(&SnmpExtensionInit);
using SnmpExtensionQueryProc = decltype(&SnmpExtensionQuery);
using SnmpExtensionTrapProc = decltype(&SnmpExtensionTrap);
