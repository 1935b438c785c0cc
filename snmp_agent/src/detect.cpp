// Which hardware and which monitoring service this machine has, and the requests that read values
// from either service.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "msglib/servers.h"
#include "msglib/zrvobject.h"
#include "plat/io.h"
#include "plat/pipes.h"

namespace vltsnmp {

using namespace plat;

// Works out which hardware and monitoring service are present, and reads values from either
// service. DetectSystem only returns its flags; the inventory stores them in SystemDetectionFlags,
// on which later value reads depend. The newer service is reached through a ZrvObject connection,
// the older one through small fixed records that pass through LegacyCall. The GetLegacy functions
// return 0 on success and otherwise an error code, leaving the caller's outputs untouched.
DWORD SystemDetectionFlags = 0;

namespace {

// Any failure to open counts as absent, whatever its cause; the handle is closed at once because
// only the outcome matters.
bool CanOpen(const char* name) {
  HANDLE handle = CreateFile(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}


}  // namespace

DWORD DetectSystem() {
  DWORD flags = 0;
  if (CanOpen("\\\\.\\zarv")) flags |= kFlagTessel;
  if (CanOpen("\\\\.\\kpx")) flags |= kFlagBoard;
  if (CanOpen("\\\\.\\tavrix")) flags |= kFlagK20;
  if (CanOpen("\\\\.\\Pipe\\VLT_ZRV")) flags |= kFlagService;
  DWORD d = GetLegacyDriverType(".");
  if (d == 1) flags |= kFlagPelbus;
  if (d == 2) flags |= kFlagBoardHardware;
  if (d == 8) flags |= kFlagK20Hardware;
  // The earlier service is assumed only when the newer pipe did not open, so the two service flags
  // never come out together. A driver type of 1 gives 0x11000 without that pipe and 0x12000 with
  // it.
  if (d != 0 && !(flags & kFlagService)) flags |= kFlagEarlierService;
  return flags;
}

// Opens a connection for this one request and closes it again. The record is written only when the
// result is true.
bool ReadK20Sensors(K20SensorRecord* record) {
  ZrvObject connection;
  if (!connection.ZrvOpen("\\\\.\\pipe\\Vlt_Zrv", k20::DRIVER_TYPE_K20_MASK)) return false;
  void* reply = nullptr;
  DWORD length = 0;
  DWORD result = connection.ZrvIoControl(k20::K20_GET_CURRENT_VALUES, nullptr, 0, &reply, &length);
  // A longer reply is accepted and its leading part copied; a shorter one is refused, since the
  // copy would run past its end.
  bool good = result == 0 && reply != nullptr && length >= sizeof(K20SensorRecord);
  if (good) std::memcpy(record, reply, sizeof *record);
  // The reply buffer belongs to this function even when the request failed; freeing null does
  // nothing.
  std::free(reply);
  connection.ZrvClose();
  return good;
}

}  // namespace vltsnmp

namespace {

constexpr DWORD kLegacyDvm = 0x8001E008;
constexpr DWORD kLegacyPowerSupplies = 0x8001E018;
constexpr DWORD kLegacyUpsStatus = 0x8001E028;
constexpr DWORD kLegacyPowerSwitch = 0x8001E024;
constexpr DWORD kLegacySecuritySwitch = 0x8001E014;
constexpr DWORD kLegacyWatchdog = 0x8001E030;
constexpr DWORD kWatchdogQuery = 99;
constexpr DWORD kDeviceRequestSize = 12;

// The reply is awaited at most this long once the request is written, so that a hung server
// cannot hold the SNMP service's thread for good (a board reading takes up to 10 s).
constexpr DWORD kLegacyReplyLimit = 15000;

// One request of the older protocol: +0 code, +4 status, +8 data, host byte order.
DWORD LegacyCall(const char* machine, BYTE* record, DWORD size, DWORD timeout) {
  char name[300];
  std::snprintf(name, sizeof name, "\\\\%s\\pipe\\QorZarv", machine);
  DWORD read = 0;
  if (!plat::pipes::call_with_reply_limit(name, record, size, record, size, &read, timeout, kLegacyReplyLimit))
    return plat::GetLastError();
  // Request and reply share one buffer, so after a short reply the tail still holds request bytes.
  // Without this clearing, an 8-byte answer to the watchdog request would hand back the 99 that
  // was sent, which reads as enabled.
  if (read < size) std::memset(record + read, 0, size - read);
  return 0;
}

DWORD Word(const BYTE* record, std::size_t offset) {
  DWORD word = 0;
  std::memcpy(&word, record + offset, 4);
  return word;
}

// A 12-byte device request; the reply's status word is not examined.
DWORD DeviceRequest(const char* machine, DWORD code, DWORD data, DWORD* word) {
  BYTE record[kDeviceRequestSize] = {};
  std::memcpy(record, &code, 4);
  std::memcpy(record + 8, &data, 4);
  if (DWORD error = LegacyCall(machine, record, sizeof record, plat::NMPWAIT_USE_DEFAULT_WAIT)) return error;
  if (word) *word = Word(record, 8);
  return 0;
}

}  // namespace

DWORD GetLegacyDvm(const char* machine, DWORD* value, DWORD index) {
  BYTE record[LEGACY_REQUEST_SIZE] = {};
  std::memcpy(record, &kLegacyDvm, 4);
  std::memcpy(record + 8, &index, 4);
  if (DWORD error = LegacyCall(machine, record, sizeof record, LEGACY_CALL_TIMEOUT)) return error;
  // Unlike DeviceRequest, this call treats a nonzero status word as failure, so the returned code
  // may come from the pipe call or from the service.
  if (DWORD status = Word(record, 4)) return status;
  if (value) *value = Word(record, 8);
  return 0;
}

DWORD GetLegacyPowerSupplies(const char* machine, DWORD* word, DWORD* count) {
  DWORD supplies = 0;
  if (DWORD error = DeviceRequest(machine, kLegacyPowerSupplies, 0, &supplies)) return error;
  if (word) *word = supplies;
  // Only the low five bits count as supplies: 0x23 is masked to 0x03 and gives 2. The caller's
  // word receives the unmasked value.
  if (count) *count = static_cast<DWORD>(std::popcount(supplies & 0x1F));
  return 0;
}

DWORD GetLegacyUpsStatus(const char* machine, DWORD* word) { return DeviceRequest(machine, kLegacyUpsStatus, 0, word); }

DWORD GetLegacyPowerSwitch(const char* machine, DWORD* word) {
  return DeviceRequest(machine, kLegacyPowerSwitch, 0, word);
}

DWORD GetLegacySecuritySwitch(const char* machine, DWORD* word) {
  return DeviceRequest(machine, kLegacySecuritySwitch, 0, word);
}

DWORD GetLegacyWatchdog(const char* machine, DWORD* word) {
  return DeviceRequest(machine, kLegacyWatchdog, kWatchdogQuery, word);
}
