// The one-time inventory of SnmpExtensionInit and the values refreshed at each read.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agent.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"

namespace vltsnmp {

using namespace plat;

namespace {

// Fills the shared Values structure that the MIB table points to. TakeInventory runs once, stores
// the detection flags and derives the descriptive texts and the power, UPS and watchdog values
// from them. The Refresh functions then update single values on demand, choosing the newer
// service, the earlier one or a fixed value by the same flags. A failed switch or sensor read
// keeps the last value.
constexpr const char* kSystemKey = "HARDWARE\\DESCRIPTION\\System";
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char* kMachine = ".";

// Appends `text` to the terminated `target` of `size` bytes, cutting what does not fit.
void Append(char* target, std::size_t size, const char* text) {
  // One byte is held back for the NUL, so size must be at least 1. With size 8 and 5 characters
  // present, appending "abcd" copies only "ab".
  std::size_t used = strnlen(target, size - 1);
  std::size_t length = std::min(std::strlen(text), size - 1 - used);
  std::memcpy(target + used, text, length);
  target[used + length] = '\0';
}

void SetText(char* target, const char* text) {
  target[0] = '\0';
  Append(target, kTextSize, text);
}

// Byte counts are INTEGER values: above 2 GiB they are held at the largest one.
DWORD Clamp(std::size_t bytes) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<LONG>::max());
  return static_cast<DWORD>(std::min(bytes, kMax));
}

// Implies that the newer service is absent, because DetectSystem sets the earlier-service flag
// only then.
bool CaseP() { return (SystemDetectionFlags & kFlagEarlierService) && (SystemDetectionFlags & kFlagPelbus); }

// Which monitoring service supplies the switches and sensors.
bool WithService() { return SystemDetectionFlags & kFlagService; }
// The newer service takes precedence should both flags be set.
bool WithEarlierService() { return !WithService() && (SystemDetectionFlags & kFlagEarlierService); }

}  // namespace

void DescribeSystem() {
  DWORD flags = SystemDetectionFlags;
  // The low twelve bits hold the device flags. Later texts replace earlier ones, so 0x3 yields the
  // Marlow or Corvantis text and 0x5 the K20 text.
  if (flags & 0xFFF) {
    if (flags & kFlagTessel) SetText(Values.systemType, "Veltro System Tessel");
    if (flags & kFlagK20)
      SetText(Values.systemType, "Veltro Corvantis K20");
    else if (flags & kFlagBoard)
      SetText(Values.systemType, "Veltro System Marlow or Corvantis server");
  } else {
    SetText(Values.systemType, "Unknown system type");
  }
  // This mask covers the two service flags, not the hardware flags from 0x10000 up: hardware is
  // named only when a service was found.
  if (flags & 0xF000) {
    // The names below are appended without a separator, so the text must start empty. DetectSystem
    // sets at most one hardware flag, hence at most one name appears; with none, the text stays
    // empty.
    Values.managementHardware[0] = '\0';
    if (flags & kFlagPelbus) Append(Values.managementHardware, kTextSize, "Veltro Tessel Pelbus");
    if (flags & kFlagK20Hardware) Append(Values.managementHardware, kTextSize, "K20 built-in management hardware");
    if (flags & kFlagBoardHardware) Append(Values.managementHardware, kTextSize, "Brantel Module");
    if (flags & kFlagService)
      SetText(Values.monitoringService, "Veltro Zarvel Service Version 2.0 is RUNNING");
    else if (flags & kFlagEarlierService)
      SetText(Values.monitoringService, "Veltro Zarvel Service Version 1.5 is RUNNING");
  } else {
    SetText(Values.managementHardware, "No supported server management hardware is installed");
    SetText(Values.monitoringService, "Veltro Zarvel Service is NOT running");
  }
}

namespace {

void DescribeBios() {
  ReadRegistryText(kSystemKey, "SystemBiosVersion", Values.bios, kTextSize);
  char date[kTextSize];
  // The date follows the version directly, with no separator, or stands alone if the version could
  // not be read. Append starts at the first NUL, so of several strings in the version data only
  // the first is kept.
  if (ReadRegistryText(kSystemKey, "SystemBiosDate", date, sizeof date)) Append(Values.bios, kTextSize, date);
}

void DescribeOperatingSystem() {
  OSVERSIONINFOA version;
  if (!GetVersionExA(&version)) return;
  // One byte longer than the field it copies, so the text is terminated even if the service pack
  // field is full.
  char csd[sizeof version.szCSDVersion + 1] = {};
  std::memcpy(csd, version.szCSDVersion, sizeof version.szCSDVersion);
  std::snprintf(Values.operatingSystem, kTextSize, "Microsoft Windows NT Version %d.%d, Build %d %s",
                static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
                static_cast<int>(version.dwBuildNumber), csd);
}

void DescribePowerAndWatchdog() {
  if (CaseP()) {
    Values.powerManaged = 1;
    Values.switchesManaged = 1;
    DWORD count = 0;
    // A failed request reports 0 supplies here, not the 1 used when supplies are not managed.
    Values.powerSupplies = GetLegacyPowerSupplies(kMachine, nullptr, &count) == 0 ? count : 0;
    Values.upsManaged = 1;
    DWORD word = 0;
    // Any nonzero word means present; a failed request counts as not present. The watchdog below
    // follows the same rule.
    Values.upsPresent = GetLegacyUpsStatus(kMachine, &word) == 0 && word != 0;
    Values.watchdogManaged = 1;
    word = 0;
    Values.watchdogEnabled = GetLegacyWatchdog(kMachine, &word) == 0 && word != 0;
  } else {
    Values.powerManaged = 0;
    Values.powerSupplies = 1;
    Values.upsManaged = Values.upsPresent = 0;
    Values.switchesManaged = 0;
    Values.powerSwitch = 1;
    Values.securitySwitch = 0;
    Values.watchdogManaged = Values.watchdogEnabled = 0;
  }
}

// Where each sensor (15.2.0 ... 15.10.0) comes from: the field of the K20 record (with the
// monitoring service) and the DVM channel (with the earlier service); -1 for none.
enum class K20Field { kNone, kThermal1, kThermal2, kPlus5, kPlus12, kMinus12 };
struct SensorSource {
  K20Field field;
  int channel;
};
// Rows are indexed by sensor number, so their order is fixed: row 3 is 15.5.0, taken from
// kThermal2 with the newer service or channel 17 with the earlier one.
constexpr SensorSource kSensorSources[9] = {
    {K20Field::kNone, 6},      {K20Field::kNone, 5},    {K20Field::kThermal1, 4},
    {K20Field::kThermal2, 17}, {K20Field::kPlus5, 0},   {K20Field::kNone, 1},
    {K20Field::kPlus12, 2},    {K20Field::kMinus12, 3}, {K20Field::kNone, 7},
};

// Temperatures leave in tenths of a degree, voltages in hundredths of a volt: a thermal word of
// 2537 becomes 253.
DWORD FromRecord(const K20SensorRecord& r, K20Field field) {
  switch (field) {
    // Words: T1, T2 (hundredths of a degree), +5, +12, -12 (hundredths of a volt, -12 negative).
    case K20Field::kThermal1: return static_cast<DWORD>(r.words[0] / 10);  // truncates toward zero
    case K20Field::kThermal2: return static_cast<DWORD>(r.words[1] / 10);
    case K20Field::kPlus5: return static_cast<DWORD>(r.words[2]);
    case K20Field::kPlus12: return static_cast<DWORD>(r.words[3]);
    // The sign is dropped for reporting, so -1195 becomes 1195. Widening first keeps the negation
    // from overflowing at the 32-bit minimum.
    case K20Field::kMinus12: return static_cast<DWORD>(-static_cast<std::int64_t>(r.words[4]));
    case K20Field::kNone: break;
  }
  return 0;
}

}  // namespace

bool ReadRegistryText(const char* key, const char* value, char* text, std::size_t size) {
  text[0] = '\0';
  HKEY handle = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  // Goes in as the buffer's capacity and comes back as the number of bytes stored.
  DWORD bytes = static_cast<DWORD>(size);
  DWORD type = 0;
  LONG rc = RegQueryValueEx(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) {
    // A failed query may have left something in the buffer, and callers rely on an empty text.
    text[0] = '\0';
    return false;
  }
  // Registry data need not end in a NUL, and may fill the whole buffer.
  text[std::min<std::size_t>(bytes, size - 1)] = '\0';
  return true;
}

void TakeInventory() {
  ReadRegistryText(kSystemKey, "Identifier", Values.systemIdentifier, kTextSize);
  // Must precede DescribeSystem and DescribePowerAndWatchdog, which both read the stored flags.
  SystemDetectionFlags = DetectSystem();
  DescribeSystem();
  DescribeBios();
  DescribeOperatingSystem();
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  Values.processors = info.dwNumberOfProcessors;
  ReadRegistryText(kProcessorKey, "Identifier", Values.processorIdentifier, kTextSize);
  DescribePowerAndWatchdog();
}

// In milliseconds, unlike the trap time stamp. Unsigned subtraction stays right across a wrap of
// the tick count: from 0xFFFFFF00 to 0x100 gives 512.
void RefreshUptime() { Values.uptime = GetTickCount() - TimeZeroReference; }

void RefreshMemory() {
  MEMORYSTATUS status;
  GlobalMemoryStatus(&status);
  Values.totalPhys = Clamp(status.dwTotalPhys);
  Values.totalVirtual = Clamp(status.dwTotalVirtual);
  Values.availPhys = Clamp(status.dwAvailPhys);
  Values.availVirtual = Clamp(status.dwAvailVirtual);
  Values.totalPageFile = Clamp(status.dwTotalPageFile);
  Values.availPageFile = Clamp(status.dwAvailPageFile);
  // A percentage, so it needs no clamping.
  Values.memoryLoad = status.dwMemoryLoad;
}

// The mask has one bit per drive letter: A, C and D give 0xD, which counts as 3.
void RefreshDrives() { Values.drives = static_cast<DWORD>(std::popcount(GetLogicalDrives())); }

void RefreshPowerSwitch() {
  if (WithService()) {
    Values.powerSwitch = 1;
  } else if (WithEarlierService()) {
    DWORD word = 0;
    // On failure the previous reading stands, so a passing pipe error does not look like a change
    // of the switch.
    if (GetLegacyPowerSwitch(kMachine, &word) == 0) Values.powerSwitch = word != 0;
  } else {
    Values.powerSwitch = 1;
  }
}

void RefreshSecuritySwitch() {
  if (WithService()) {
    // The fixed value is 0 here, where the power switch uses 1.
    Values.securitySwitch = 0;
  } else if (WithEarlierService()) {
    DWORD word = 0;
    if (GetLegacySecuritySwitch(kMachine, &word) == 0) Values.securitySwitch = word != 0;
  } else {
    Values.securitySwitch = 0;
  }
}

// The sensor must be 0 to 8, since it indexes both the table and Values.sensors unchecked. With
// neither service the value stays as it was, initially 0.
void RefreshSensor(std::size_t sensor) {
  const SensorSource& source = kSensorSources[sensor];
  if (WithService()) {
    K20SensorRecord record;
    // Sensors without a K20 field are skipped before any connection is opened. Each other refresh
    // fetches a whole record for its one field.
    if (source.field != K20Field::kNone && ReadK20Sensors(&record)) Values.sensors[sensor] = FromRecord(record, source.field);
  } else if (WithEarlierService()) {
    // Temperature 2 has no channel on Tessel hardware.
    if (sensor == 3 && (SystemDetectionFlags & kFlagPelbus)) {
      Values.sensors[sensor] = 0;
      return;
    }
    DWORD value = 0;
    // The earlier service's reading is stored as received, without the scaling that FromRecord
    // applies.
    if (GetLegacyDvm(kMachine, &value, static_cast<DWORD>(source.channel)) == 0) Values.sensors[sensor] = value;
  }
}

}  // namespace vltsnmp
