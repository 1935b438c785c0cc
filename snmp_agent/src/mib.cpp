// The MIB table: 78 read-only scalars in the numeric order of their identifiers, the generic and
// refreshing handlers, and the resolution of one binding against the table.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "agent.h"

#ifndef VLTSNMP_ENTERPRISE
#error "VLTSNMP_ENTERPRISE (the private enterprise number) is a setting of the build"
#endif

namespace vltsnmp {

using namespace plat;

// kTable holds addresses of fields in this object, so a value changed here shows in the next GET
// without touching the table. Resetting the object by assignment keeps those addresses valid.
MibValues Values;
DWORD TimeZeroReference = 0;

namespace {

enum class Access { kReadOnly, kWriteOnly, kReadWrite };

struct MibEntry;
using MibHandler = AsnInteger32 (*)(BYTE request, std::size_t index, SnmpVarBind* binding);

struct MibEntry {
  std::array<UINT, 3> suffix;
  UINT suffixLength;
  void* value;  // a DWORD for INTEGER, a kTextSize text for OCTET STRING
  // Decides how Get and Set cast value, so it must agree with what the pointer refers to; a wrong
  // pair would read text bytes as a number or the reverse.
  BYTE type;
  Access access;
  MibHandler handler;
};

// Constants the table points to (read-only entries are never written).
char kProductName[kTextSize] = "Veltro Palomir";
char kProductDescription[kTextSize] = "Allows monitoring of Veltro System Marlow and Corvantis servers";
char kProductVersion[kTextSize] = "4.01";
DWORD kBuildNumber = 308;
DWORD kZero = 0;
DWORD kOne = 1;
DWORD kNine = 9;

// Declared ahead because kTable needs the handlers' addresses while their definitions index
// kTable.
AsnInteger32 Generic(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 Uptime(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 Memory(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 Drives(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 PowerSwitch(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 SecuritySwitch(BYTE request, std::size_t index, SnmpVarBind* binding);
AsnInteger32 Sensor(BYTE request, std::size_t index, SnmpVarBind* binding);

constexpr Access RO = Access::kReadOnly;
// INT_ENTRY(4, 10, ...) yields the suffix 4.10.0 with length 3. The value must point to a DWORD,
// as Get loads one through it; the handler decides whether it is refreshed first.
#define INT_ENTRY(a, b, value, handler) {{a, b, 0}, 3, value, ASN_INTEGER, RO, handler}
// Texts take the generic handler, so a query serves what the buffer holds and refreshes nothing
// for them. The buffer must be kTextSize long, because Get may scan up to kTextSize - 1 bytes.
#define TEXT_ENTRY(a, b, value) {{a, b, 0}, 3, value, ASN_OCTETSTRING, RO, Generic}

MibValues& V = Values;
// Entries must stay in ascending order by number, so 4.9 comes before 4.10. Resolve stops at the
// first entry greater than the requested name, and Generic takes index + 1 as the successor; a
// misplaced entry would be missed by GET or break a walk. An entry's position is also the index
// its handler receives.
const MibEntry kTable[] = {
    TEXT_ENTRY(1, 1, kProductName),
    TEXT_ENTRY(1, 2, kProductDescription),
    TEXT_ENTRY(1, 3, kProductVersion),
    INT_ENTRY(1, 4, &kBuildNumber, Generic),
    INT_ENTRY(1, 5, &V.uptime, Uptime),
    INT_ENTRY(1, 6, &V.queries, Generic),
    INT_ENTRY(1, 7, &V.traps, Generic),
    INT_ENTRY(2, 1, &kOne, Generic),
    TEXT_ENTRY(2, 2, V.systemIdentifier),
    TEXT_ENTRY(2, 3, V.systemType),
    TEXT_ENTRY(2, 4, V.managementHardware),
    TEXT_ENTRY(2, 5, V.monitoringService),
    TEXT_ENTRY(2, 6, V.bios),
    TEXT_ENTRY(2, 7, V.operatingSystem),
    INT_ENTRY(3, 1, &kOne, Generic),
    INT_ENTRY(3, 2, &V.processors, Generic),
    INT_ENTRY(3, 3, &kZero, Generic),
    TEXT_ENTRY(3, 4, V.processorIdentifier),
    INT_ENTRY(3, 5, &kZero, Generic),
    INT_ENTRY(4, 1, &kOne, Generic),
    INT_ENTRY(4, 2, &V.totalPhys, Memory),
    INT_ENTRY(4, 3, &V.totalVirtual, Memory),
    INT_ENTRY(4, 4, &kZero, Generic),
    INT_ENTRY(4, 5, &kZero, Generic),
    INT_ENTRY(4, 6, &kZero, Generic),
    INT_ENTRY(4, 7, &V.availPhys, Memory),
    INT_ENTRY(4, 8, &V.availVirtual, Memory),
    INT_ENTRY(4, 9, &V.totalPageFile, Memory),
    INT_ENTRY(4, 10, &V.availPageFile, Memory),
    INT_ENTRY(4, 11, &V.memoryLoad, Memory),
    INT_ENTRY(5, 1, &kZero, Generic),
    INT_ENTRY(5, 2, &V.drives, Drives),
    INT_ENTRY(5, 3, &kZero, Generic),
    INT_ENTRY(5, 4, &kZero, Generic),
    INT_ENTRY(5, 5, &kZero, Generic),
    INT_ENTRY(5, 6, &kZero, Generic),
    INT_ENTRY(6, 1, &kZero, Generic),
    INT_ENTRY(6, 2, &kZero, Generic),
    INT_ENTRY(6, 3, &kZero, Generic),
    INT_ENTRY(7, 1, &kZero, Generic),
    INT_ENTRY(7, 2, &kZero, Generic),
    INT_ENTRY(7, 3, &kZero, Generic),
    INT_ENTRY(8, 1, &kZero, Generic),
    INT_ENTRY(8, 2, &kZero, Generic),
    INT_ENTRY(8, 3, &kZero, Generic),
    INT_ENTRY(8, 4, &kZero, Generic),
    INT_ENTRY(9, 1, &kZero, Generic),
    INT_ENTRY(10, 1, &V.powerManaged, Generic),
    INT_ENTRY(10, 2, &V.powerSupplies, Generic),
    INT_ENTRY(10, 3, &kZero, Generic),
    INT_ENTRY(10, 4, &kZero, Generic),
    INT_ENTRY(11, 1, &V.upsManaged, Generic),
    INT_ENTRY(11, 2, &V.upsPresent, Generic),
    INT_ENTRY(11, 3, &V.upsPresent, Generic),
    INT_ENTRY(12, 1, &kZero, Generic),
    INT_ENTRY(12, 2, &kZero, Generic),
    INT_ENTRY(12, 3, &kZero, Generic),
    INT_ENTRY(12, 4, &kZero, Generic),
    INT_ENTRY(13, 1, &V.switchesManaged, Generic),
    INT_ENTRY(13, 2, &V.powerSwitch, PowerSwitch),
    INT_ENTRY(13, 3, &V.securitySwitch, SecuritySwitch),
    INT_ENTRY(14, 1, &V.watchdogManaged, Generic),
    INT_ENTRY(14, 2, &V.watchdogEnabled, Generic),
    INT_ENTRY(14, 3, &kZero, Generic),
    INT_ENTRY(14, 4, &kZero, Generic),
    INT_ENTRY(14, 5, &kZero, Generic),
    INT_ENTRY(14, 6, &kZero, Generic),
    INT_ENTRY(15, 1, &kOne, Generic),
    INT_ENTRY(15, 2, &V.sensors[0], Sensor),
    INT_ENTRY(15, 3, &V.sensors[1], Sensor),
    INT_ENTRY(15, 4, &V.sensors[2], Sensor),
    INT_ENTRY(15, 5, &V.sensors[3], Sensor),
    INT_ENTRY(15, 6, &V.sensors[4], Sensor),
    INT_ENTRY(15, 7, &V.sensors[5], Sensor),
    INT_ENTRY(15, 8, &V.sensors[6], Sensor),
    INT_ENTRY(15, 9, &V.sensors[7], Sensor),
    INT_ENTRY(15, 10, &V.sensors[8], Sensor),
    INT_ENTRY(16, 44, &kNine, Generic),
};
#undef INT_ENTRY
#undef TEXT_ENTRY
constexpr std::size_t kEntries = sizeof kTable / sizeof kTable[0];
// Adding or removing an entry stops the build here until the count is changed too; the walk in the
// tests lists the same entries.
static_assert(kEntries == 78);

UINT kPrefixIds[kPrefixLength] = {1, 3, 6, 1, 4, 1, VLTSNMP_ENTERPRISE, 1, 19};
const AsnObjectIdentifier kPrefix{kPrefixLength, kPrefixIds};

// The full identifier of every entry, prefix and suffix.
struct FullNames {
  // Backing storage for names, whose ids pointers lead into these arrays. The vector gets its full
  // size in the constructor and must not grow afterwards, or the pointers would dangle.
  std::vector<std::array<UINT, kPrefixLength + 3>> ids;
  std::vector<AsnObjectIdentifier> names;
  FullNames() : ids(kEntries), names(kEntries) {
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::copy(kPrefixIds, kPrefixIds + kPrefixLength, ids[i].begin());
      std::copy(kTable[i].suffix.begin(), kTable[i].suffix.begin() + kTable[i].suffixLength,
                ids[i].begin() + kPrefixLength);
      names[i] = {kPrefixLength + kTable[i].suffixLength, ids[i].data()};
    }
  }
};
const FullNames& Names() {
  static const FullNames names;
  return names;
}

// Replaces the binding's name by the entry's identifier.
bool Rename(SnmpVarBind* binding, std::size_t index) {
  // Copy first, free second: if the copy fails, the binding still owns its old name. The binding
  // gets its own memory, so freeing it later cannot touch the table's identifiers.
  AsnObjectIdentifier copy;
  if (!SnmpUtilOidCpy(&copy, &Names().names[index])) return false;
  SnmpUtilOidFree(&binding->name);
  binding->name = copy;
  return true;
}

bool Readable(Access access) { return access == Access::kReadOnly || access == Access::kReadWrite; }
bool Writable(Access access) { return access == Access::kWriteOnly || access == Access::kReadWrite; }

AsnInteger32 Get(const MibEntry& entry, SnmpVarBind* binding) {
  switch (entry.type) {
    case ASN_INTEGER:
    case ASN_RFC1155_COUNTER:
    case ASN_RFC1155_GAUGE: {
      // The trap counter is written by the trap side under its own lock.
      DWORD number = __atomic_load_n(static_cast<DWORD*>(entry.value), __ATOMIC_RELAXED);
      SnmpUtilAsnAnyFree(&binding->value);
      binding->value.asnType = entry.type;
      binding->value.asnValue.unsigned32 = number;
      return SNMP_ERRORSTATUS_NOERROR;
    }
    case ASN_OCTETSTRING: {
      const char* text = static_cast<const char*>(entry.value);
      // The bound keeps the scan inside the buffer even when no terminator is found. The length
      // leaves the NUL out, as an OCTET STRING carries its own length.
      UINT length = static_cast<UINT>(strnlen(text, kTextSize - 1));
      auto* stream = static_cast<BYTE*>(SnmpUtilMemAlloc(length));
      // Nothing has been freed yet, so a failed allocation leaves the binding's value as it was.
      if (stream == nullptr) return SNMP_ERRORSTATUS_GENERR;
      std::memcpy(stream, text, length);
      SnmpUtilAsnAnyFree(&binding->value);
      binding->value.asnType = ASN_OCTETSTRING;
      // TRUE marks the stream as allocated, which makes SnmpUtilAsnAnyFree release it with the
      // binding.
      binding->value.asnValue.string = {stream, length, TRUE};
      return SNMP_ERRORSTATUS_NOERROR;
    }
    default:
      return SNMP_ERRORSTATUS_GENERR;
  }
}

// The type is checked before anything is written, so a mismatched value leaves the variable
// unchanged.
AsnInteger32 Set(const MibEntry& entry, const SnmpVarBind* binding) {
  if (binding->value.asnType != entry.type) return SNMP_ERRORSTATUS_BADVALUE;
  if (entry.type == ASN_OCTETSTRING) {
    // Bounded: a text longer than the variable is cut to fit.
    const AsnOctetString& s = binding->value.asnValue.string;
    std::size_t length = std::min<std::size_t>(s.length, kTextSize - 1);
    char* text = static_cast<char*>(entry.value);
    if (length > 0) std::memcpy(text, s.stream, length);
    text[length] = '\0';
  } else {
    *static_cast<DWORD*>(entry.value) = binding->value.asnValue.unsigned32;
  }
  return SNMP_ERRORSTATUS_NOERROR;
}

AsnInteger32 Generic(BYTE request, std::size_t index, SnmpVarBind* binding) {
  const MibEntry& entry = kTable[index];
  switch (request) {
    case SNMP_PDU_GET:
      return Readable(entry.access) ? Get(entry, binding) : SNMP_ERRORSTATUS_NOSUCHNAME;
    case SNMP_PDU_GETNEXT:
      // The last entry has no successor. For GETNEXT, Query answers this status with PastTheEnd.
      if (index + 1 >= kEntries) return SNMP_ERRORSTATUS_NOSUCHNAME;
      if (!Rename(binding, index + 1)) return SNMP_ERRORSTATUS_GENERR;
      // The successor answers through its own handler, so it is refreshed if it needs to be:
      // GETNEXT on 1.4.0 renames the binding to 1.5.0 and calls Uptime with GET.
      return kTable[index + 1].handler(SNMP_PDU_GET, index + 1, binding);
    case SNMP_PDU_SET:
      return Writable(entry.access) ? Set(entry, binding) : SNMP_ERRORSTATUS_NOSUCHNAME;
    default:
      return SNMP_ERRORSTATUS_GENERR;
  }
}

// A refreshing handler: brings its value up to date for GET and GETNEXT, then acts like the
// generic one; its variables cannot be set.
template <class Refresh>
AsnInteger32 Refreshing(BYTE request, std::size_t index, SnmpVarBind* binding, Refresh refresh) {
  switch (request) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
      // Must run before Generic reads the value. On GETNEXT it refreshes the entry being left;
      // Generic then leaves the successor to its own handler.
      refresh();
      return Generic(request, index, binding);
    case SNMP_PDU_SET:
      return SNMP_ERRORSTATUS_NOSUCHNAME;
    default:
      return SNMP_ERRORSTATUS_GENERR;
  }
}

AsnInteger32 Uptime(BYTE r, std::size_t i, SnmpVarBind* b) { return Refreshing(r, i, b, RefreshUptime); }
AsnInteger32 Memory(BYTE r, std::size_t i, SnmpVarBind* b) { return Refreshing(r, i, b, RefreshMemory); }
AsnInteger32 Drives(BYTE r, std::size_t i, SnmpVarBind* b) { return Refreshing(r, i, b, RefreshDrives); }
AsnInteger32 PowerSwitch(BYTE r, std::size_t i, SnmpVarBind* b) { return Refreshing(r, i, b, RefreshPowerSwitch); }
AsnInteger32 SecuritySwitch(BYTE r, std::size_t i, SnmpVarBind* b) {
  return Refreshing(r, i, b, RefreshSecuritySwitch);
}
AsnInteger32 Sensor(BYTE r, std::size_t i, SnmpVarBind* b) {
  // The distance from the start of the array is the sensor's number: 15.4.0 points to sensors[2]
  // and gives 2. Only entries that point into Values.sensors may use this handler.
  std::size_t sensor = static_cast<DWORD*>(kTable[i].value) - Values.sensors;
  return Refreshing(r, i, b, [sensor] { RefreshSensor(sensor); });
}

AsnInteger32 Resolve(BYTE request, SnmpVarBind* binding) {
  const FullNames& names = Names();
  for (std::size_t i = 0; i < kEntries; ++i) {
    int order = SnmpUtilOidCmp(&binding->name, &names.names[i]);
    if (order == 0) return kTable[i].handler(request, i, binding);
    if (order < 0) {
      switch (request) {
        case SNMP_PDU_GET:
        case SNMP_PDU_SET:
          return SNMP_ERRORSTATUS_NOSUCHNAME;
        case SNMP_PDU_GETNEXT:
          if (!Rename(binding, i)) return SNMP_ERRORSTATUS_GENERR;
          // The binding now names entry i itself, so the request becomes GET; passing GETNEXT on
          // would skip this entry.
          return kTable[i].handler(SNMP_PDU_GET, i, binding);
        default:
          return SNMP_ERRORSTATUS_GENERR;
      }
    }
  }
  return SNMP_ERRORSTATUS_NOSUCHNAME;
}

// Past the end of the table: the view's prefix with its last sub-identifier one higher, so that
// the host goes on to the next view.
AsnInteger32 PastTheEnd(SnmpVarBind* binding) {
  AsnObjectIdentifier next;
  if (!SnmpUtilOidCpy(&next, &kPrefix)) return SNMP_ERRORSTATUS_GENERR;
  // Changes only the copy, from 19 to 20; kPrefix stays as it is for later calls.
  next.ids[kPrefixLength - 1] += 1;
  SnmpUtilOidFree(&binding->name);
  binding->name = next;
  SnmpUtilAsnAnyFree(&binding->value);
  return SNMP_ERRORSTATUS_NOERROR;
}

}  // namespace

const AsnObjectIdentifier& MibPrefix() { return kPrefix; }

// Resolves the bindings in order and stops at the first failure. Bindings before it keep their new
// names and values, those after it are left untouched.
void Query(BYTE requestType, SnmpVarBindList* bindings, AsnInteger32* errorStatus, AsnInteger32* errorIndex) {
  // Counted once per call and before any binding is resolved, so a GET of 1.6.0 includes the call
  // that asks.
  ++Values.queries;
  if (errorStatus) *errorStatus = SNMP_ERRORSTATUS_NOERROR;
  if (errorIndex) *errorIndex = 0;
  if (bindings == nullptr) return;
  for (UINT i = 0; i < bindings->len; ++i) {
    SnmpVarBind* binding = &bindings->list[i];
    AsnInteger32 status = Resolve(requestType, binding);
    // Running off the table is not an error for GETNEXT; the other requests keep NOSUCHNAME.
    if (status == SNMP_ERRORSTATUS_NOSUCHNAME && requestType == SNMP_PDU_GETNEXT) status = PastTheEnd(binding);
    if (status != SNMP_ERRORSTATUS_NOERROR) {
      if (errorStatus) *errorStatus = status;
      // Error indexes start at 1, since 0 stands for no error: a failure at list[1] reports 2.
      if (errorIndex) *errorIndex = static_cast<AsnInteger32>(i + 1);
      return;
    }
  }
}

}  // namespace vltsnmp
