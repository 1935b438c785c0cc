// The board API of ZrvDLL: the records it passes and the functions it exports. Any process that
// loads the library opens the API once with ZarvDvrOpen and then reads hardware events, DVM
// channels and power and switch records, and drives the management board. Behind the API stand
// the Tessel kernel driver ("\\.\ZARV"), the management board (through the shared board
// machinery) and a simulator that answers every device call with 0.
//
// Every record is little-endian and has no padding (the sizes are checked below). Every function is exported by its plain name; BOOL
// results are 1 or 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "plat/types.h"

// Exported from ZrvDLL (the library's own units build with hidden visibility).
#define ZARV_API extern "C" __attribute__((visibility("default")))

class KpxMessage;  // the 1004-byte board message record (KpxMessage.h)

// What ZarvDvrGetId reports: which back-end the process opened.
enum DriverType : DWORD {
  ZARV_DRIVER_NONE = 0,
  ZARV_DRIVER_TESSEL = 1,  // the Tessel kernel driver
  ZARV_DRIVER_BOARD = 2,   // the management board
};

// One hardware event. The kernel driver fills all three words; the board back-end writes only
// the kind (5, 8, 9, 12 from board indications, 14 a reboot request).
struct ZarvEvent {
  DWORD kind;
  DWORD data1;
  DWORD data2;
};

inline constexpr std::size_t kSusErrorLogDataSize = 8192;
// One entry of the Tessel driver's error log.
struct SusErrorLogRecord {
  DWORD count;                       // bytes used in data
  BYTE data[kSusErrorLogDataSize];
};

// Bit s of `present` and of `ac_failure` stands for supply s (0 to 4).
struct PowerSupplyStatus {
  BYTE present;
  BYTE reserved1;   // carried unread
  BYTE ac_failure;
  BYTE reserved3;   // carried unread
  BYTE reserved4;   // carried unread
};

inline constexpr std::size_t kPowerRails = 4;
struct PowerRequirements {
  DWORD required[kPowerRails];    // power required per rail
  DWORD unused;                   // not read by the readers
  DWORD per_supply[kPowerRails];  // power one supply provides per rail
};

// Opaque to the library: passed to and from the Tessel driver unchanged.
struct InstalledDisksRecord {
  BYTE bytes[64];
};
struct DiskControlRecord {
  BYTE bytes[8];
};

// A table of 4 rows of 10 floats, cell row * 10 + column.
//   Temperatures: rows 0 "On Board", 1 "Remote"; columns High, Low, Panic, Rising, Start (degrees).
//   Voltages: rows 0 to 3 "Plus 5 Volts", "Minus 5 Volts", "Plus 12 Volts", "Minus 12 Volts";
//   columns High, Low (volts). Other cells are never touched.
inline constexpr std::size_t kMetricRows = 4;
inline constexpr std::size_t kMetricColumns = 10;
struct MetricRecord {
  float cells[kMetricRows * kMetricColumns];
  float& at(std::size_t row, std::size_t column) { return cells[row * kMetricColumns + column]; }
  float at(std::size_t row, std::size_t column) const { return cells[row * kMetricColumns + column]; }
};
enum MetricColumn : std::size_t {
  METRIC_HIGH = 0,
  METRIC_LOW = 1,
  METRIC_PANIC = 2,
  METRIC_RISING = 3,
  METRIC_START = 4,
};

static_assert(sizeof(ZarvEvent) == 12);
static_assert(sizeof(SusErrorLogRecord) == 8196);
static_assert(sizeof(PowerSupplyStatus) == 5);
static_assert(sizeof(PowerRequirements) == 36);
static_assert(sizeof(InstalledDisksRecord) == 64);
static_assert(sizeof(DiskControlRecord) == 8);
static_assert(sizeof(MetricRecord) == 160);

// DVM channels of ZarvDvrGetDvm (voltages in hundredths of a volt, magnitude; temperatures in
// tenths of a degree). The Tessel driver defines its own channels; only 16 is answered here.
enum ZarvDvmChannel : DWORD {
  DVM_PLUS_5 = 0,
  DVM_CHANNEL_1 = 1,      // reads 0 on the board
  DVM_PLUS_12 = 2,
  DVM_MINUS_12 = 3,
  DVM_ON_BOARD_TEMPERATURE = 4,
  DVM_PLUS_5_SECOND = 6,
  DVM_MINUS_5 = 16,        // reads 0 on the Tessel driver
  DVM_REMOTE_TEMPERATURE = 17,
};

// Device controls of the Tessel kernel driver: device type 0x8001, access read and write,
// buffered, one buffer for input and output.
constexpr DWORD ZarvControlCode(DWORD function) { return (0x8001u << 16) | (3u << 14) | (function << 2); }
inline constexpr DWORD IOCTL_ZARV_GET_EVENT = ZarvControlCode(0x800);                  // ZarvEvent
inline constexpr DWORD IOCTL_ZARV_GET_SUS_ERROR_LOG = ZarvControlCode(0x801);          // SusErrorLogRecord
inline constexpr DWORD IOCTL_ZARV_GET_DVM = ZarvControlCode(0x802);                    // u32 channel / reading
inline constexpr DWORD IOCTL_ZARV_GET_SECURITY_SWITCH = ZarvControlCode(0x805);        // u32 out
inline constexpr DWORD IOCTL_ZARV_GET_POWER_SUPPLY_STATUS = ZarvControlCode(0x806);    // PowerSupplyStatus
inline constexpr DWORD IOCTL_ZARV_FUNCTION_807 = ZarvControlCode(0x807);               // sent by the earlier service
inline constexpr DWORD IOCTL_ZARV_POWER_OFF_AT_REBOOT = ZarvControlCode(0x808);        // u32 flag + one zero byte
inline constexpr DWORD IOCTL_ZARV_GET_POWER_SWITCH = ZarvControlCode(0x809);           // u32 out
inline constexpr DWORD IOCTL_ZARV_GET_UPS_STATUS = ZarvControlCode(0x80A);             // u32 out
inline constexpr DWORD IOCTL_ZARV_ENABLE_WATCHDOG = ZarvControlCode(0x80C);            // u32 flag
inline constexpr DWORD IOCTL_ZARV_GET_INSTALLED_DISKS = ZarvControlCode(0x80D);        // 64 bytes
inline constexpr DWORD IOCTL_ZARV_SET_DISK_CONTROL = ZarvControlCode(0x80F);           // 8 bytes
inline constexpr DWORD IOCTL_ZARV_GET_POWER_REQUIREMENTS = ZarvControlCode(0x810);     // PowerRequirements
static_assert(IOCTL_ZARV_GET_EVENT == 0x8001E000u);
static_assert(IOCTL_ZARV_GET_DVM == 0x8001E008u);
static_assert(IOCTL_ZARV_FUNCTION_807 == 0x8001E01Cu);
static_assert(IOCTL_ZARV_GET_POWER_REQUIREMENTS == 0x8001E040u);
// Bytes each control carries (input and output).
inline constexpr DWORD kZarvPowerOffAtRebootSize = 5;
inline constexpr DWORD kZarvStatusWordSize = 4;

// The simulator's handle; -1 (plat::INVALID_HANDLE_VALUE) is a failed open.
inline HANDLE const ZARV_SIMULATE_HANDLE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1));

// --- Opening and closing -----------------------------------------------------------------------
// The Tessel driver's handle, else a board handle, else -1 with the open's error stored.
ZARV_API HANDLE ZarvDvrOpen();
// 1 and simulate mode on; when it is already on: last error 33 and -1.
ZARV_API HANDLE ZarvDvrSimulateOpen();
ZARV_API void ZarvDvrSimulateClose();
// Handle 1: simulate mode off, 0. A board handle: nonzero once closed, 0 for handles 0 and -1.
// A driver handle: the close's result.
ZARV_API BOOL ZarvDvrClose(HANDLE handle);
// The Win32 error of the last failing call that records one.
ZARV_API DWORD ZarvDvrGetLastError();
// DriverType: 1 driver mode, else 2 board mode, else 0.
ZARV_API DWORD ZarvDvrGetId();

// --- Device controls (the Tessel driver; the board answers a few) ------------------------------
// Blocks until the next event.
ZARV_API BOOL ZarvDvrGetEvent(HANDLE handle, ZarvEvent* event);
// FALSE when no entry is left.
ZARV_API BOOL ZarvDvrGetSusErrorLog(HANDLE handle, SusErrorLogRecord* record);
ZARV_API BOOL ZarvDvrGetDvm(HANDLE handle, DWORD channel, DWORD* value);
ZARV_API DWORD ZarvDvrGetSecuritySwitchStatus(HANDLE handle);
ZARV_API BOOL ZarvDvrGetPowerSupplyStatus(HANDLE handle, PowerSupplyStatus* status);
ZARV_API BOOL ZarvDvrEnablePowerOffAtReboot(HANDLE handle, DWORD flag);
ZARV_API DWORD ZarvDvrGetPowerSwitchStatus(HANDLE handle);
// Nonzero when a UPS is present.
ZARV_API DWORD ZarvDvrGetUpsStatus(HANDLE handle);
ZARV_API BOOL ZarvDvrEnableWatchDogTimer(HANDLE handle, DWORD flag);
ZARV_API BOOL ZarvDvrGetInstalledDisks(HANDLE handle, InstalledDisksRecord* record);
ZARV_API BOOL ZarvDvrSetDiskControl(HANDLE handle, DiskControlRecord* record);
ZARV_API BOOL ZarvDvrGetPowerRequirements(HANDLE handle, PowerRequirements* requirements);

// --- The management board (board mode only) ----------------------------------------------------
ZARV_API BOOL ZarvAddUser(HANDLE handle, const char* user, const char* description, const char* password);
// The same board message as ZarvAddUser.
ZARV_API BOOL ZarvModifyUser(HANDLE handle, const char* user, const char* description, const char* password);
ZARV_API BOOL ZarvDelUser(HANDLE handle, const char* user);
ZARV_API BOOL ZarvAgentAlert(HANDLE handle, const BYTE* data, int n, int code);
ZARV_API BOOL ZarvSetTemperatureMetric(HANDLE handle, const MetricRecord* metric);
ZARV_API BOOL ZarvGetTemperatureMetric(HANDLE handle, MetricRecord* metric);
ZARV_API BOOL ZarvSetVoltageMetric(HANDLE handle, const MetricRecord* metric);
ZARV_API BOOL ZarvGetVoltageMetric(HANDLE handle, MetricRecord* metric);
// Console link packets: board message 22 to the board; 60 from it (blocks until one comes).
ZARV_API BOOL ZarvFromConsole(HANDLE handle, const KpxMessage* message);
ZARV_API BOOL ZarvToConsole(HANDLE handle, KpxMessage* message);
// kind 0 byte, 1 u16, 2 and 3 u32, 4 value_length bytes.
ZARV_API BOOL ZarvAddStatusItem(HANDLE handle, int item, int kind, const char* name, int value_length,
                                const void* value);
ZARV_API BOOL ZarvGetStatusItem(HANDLE handle, int item, WORD* kind, char* name, int name_size, void* value,
                                int value_size);
ZARV_API BOOL ZarvDelStatusItem(HANDLE handle, const WORD* items, int n);
// which: 0 BIOS, 1 application. TRUE once the board answers again.
ZARV_API BOOL ZarvBeginUpdate(HANDLE handle, int which);
ZARV_API void ZarvReinitialize(HANDLE handle);
ZARV_API void ZarvReset(HANDLE handle);
ZARV_API void ZarvSetRebootStatus(HANDLE handle, int flag);
