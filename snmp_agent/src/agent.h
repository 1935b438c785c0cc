// VltSnmp's own state and its parts: the MIB table and its handlers (mib.cpp), the inventory and
// the refreshed values (inventory.cpp), detection and the value sources (detect.cpp), the trap
// pipe server and the pending trap (trap_pipe.cpp).
#pragma once
#include <cstddef>

#include "k20/k20_types.h"
#include "plat/snmp.h"
#include "plat/types.h"

namespace vltsnmp {

// ---- MIB ----
inline constexpr std::size_t kTextSize = 1024;  // an OCTET STRING value: up to 1023 characters and a NUL
inline constexpr UINT kPrefixLength = 9;
// 1.3.6.1.4.1.<enterprise>.1.19: the supported view and the enterprise of every trap.
const plat::AsnObjectIdentifier& MibPrefix();

// The agent's answer to one request (the body of SnmpExtensionQuery).
void Query(BYTE requestType, plat::SnmpVarBindList* bindings, plat::AsnInteger32* errorStatus,
           plat::AsnInteger32* errorIndex);

// Values the table points to that are not constants.
struct MibValues {
  DWORD uptime = 0;    // 1.5.0
  DWORD queries = 0;   // 1.6.0
  DWORD traps = 0;     // 1.7.0, counted under the pending trap's lock
  char systemIdentifier[kTextSize] = {};
  char systemType[kTextSize] = {};
  char managementHardware[kTextSize] = {};
  char monitoringService[kTextSize] = {};
  char bios[kTextSize] = {};
  char operatingSystem[kTextSize] = {};
  DWORD processors = 0;
  char processorIdentifier[kTextSize] = {};
  DWORD totalPhys = 0, totalVirtual = 0, availPhys = 0, availVirtual = 0;
  DWORD totalPageFile = 0, availPageFile = 0, memoryLoad = 0;
  DWORD drives = 0;
  DWORD powerManaged = 0, powerSupplies = 1;  // 10.1.0, 10.2.0
  DWORD upsManaged = 0, upsPresent = 0;       // 11.1.0, 11.2.0 = 11.3.0
  DWORD switchesManaged = 0, powerSwitch = 1, securitySwitch = 0;  // 13.1.0 - 13.3.0
  DWORD watchdogManaged = 0, watchdogEnabled = 0;                 // 14.1.0, 14.2.0
  DWORD sensors[9] = {};  // 15.2.0 - 15.10.0
};
extern MibValues Values;
extern DWORD TimeZeroReference;

// ---- inventory and refreshed values ----
void TakeInventory();
// The texts 2.3.0 - 2.5.0 from SystemDetectionFlags.
void DescribeSystem();
void RefreshUptime();
void RefreshMemory();  // all seven memory values at once
void RefreshDrives();
void RefreshPowerSwitch();
void RefreshSecuritySwitch();
void RefreshSensor(std::size_t sensor);  // 0 for 15.2.0 ... 8 for 15.10.0

// Copies a registry text of HKEY_LOCAL_MACHINE `key` into `text` (kTextSize bytes), always
// terminated; a missing or unreadable value leaves it empty. Returns whether it was read.
bool ReadRegistryText(const char* key, const char* value, char* text, std::size_t size);

// ---- detection and value sources ----
inline constexpr DWORD kFlagTessel = 0x1;
inline constexpr DWORD kFlagBoard = 0x2;
inline constexpr DWORD kFlagK20 = 0x4;
inline constexpr DWORD kFlagEarlierService = 0x1000;
inline constexpr DWORD kFlagService = 0x2000;
inline constexpr DWORD kFlagPelbus = 0x10000;
inline constexpr DWORD kFlagBoardHardware = 0x20000;
inline constexpr DWORD kFlagK20Hardware = 0x40000;
extern DWORD SystemDetectionFlags;
DWORD DetectSystem();

// The current values the monitoring service reports for a K20 (request 1002, code 9).
using k20::K20SensorRecord;
bool ReadK20Sensors(K20SensorRecord* record);

// ---- trap pipe server and the pending trap ----
DWORD SetPendingTrap(DWORD generic, DWORD specific);
DWORD LookupSpecificTrap(DWORD value);
// The trap event (auto-reset, the service security attributes), and the thread of the trap pipe.
bool CreateTrapEvent(HANDLE* trapEvent);
bool StartTrapPipe();
bool CollectPendingTrap(plat::AsnInteger32* generic, plat::AsnInteger32* specific);

}  // namespace vltsnmp

// The older service's request pipe (the machine is always ".").
DWORD GetLegacyDvm(const char* machine, DWORD* value, DWORD index);
DWORD GetLegacyPowerSupplies(const char* machine, DWORD* word, DWORD* count);
DWORD GetLegacyUpsStatus(const char* machine, DWORD* word);
DWORD GetLegacyPowerSwitch(const char* machine, DWORD* word);
DWORD GetLegacySecuritySwitch(const char* machine, DWORD* word);
DWORD GetLegacyWatchdog(const char* machine, DWORD* word);
