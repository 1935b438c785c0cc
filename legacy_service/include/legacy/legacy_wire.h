// What the earlier service's legacy request pipe "\\<server>\pipe\QorZarv" carries, for the
// service and its clients alike: one 208-byte record out, a reply of the same layout back (the
// whole-state request alone has a 3076-byte reply), in host byte order. The record's data area
// holds five text fields of 40 bytes (field 1 at offset 8) or u32 words from offset 8.
#pragma once
#include "plat/types.h"

namespace legacy {

inline constexpr DWORD kLegacyRequestSize = 208;
inline constexpr DWORD kLegacyDataSize = 200;
inline constexpr int kLegacyTextFields = 5;
inline constexpr DWORD kLegacyTextSize = 40;  // 39 characters and a NUL
inline constexpr DWORD kLegacyStateReplySize = 3076;

enum LegacyRequestCode : DWORD {
  LEGACY_GET_DRIVER_TYPE = 0x812,
  LEGACY_READ_SENSORS = 0x813,
  LEGACY_UPDATE_BIOS = 0x814,
  LEGACY_UPDATE_APPLICATION = 0x815,
  LEGACY_REINITIALIZE = 0x816,
  LEGACY_MODIFY_USER = 0x817,
  LEGACY_REBOOT_SERVER = 0x818,
  LEGACY_RESET_SERVER = 0x819,
  LEGACY_POWERDOWN_SERVER = 0x81A,
  LEGACY_RESET_BOARD = 0x81B,
  LEGACY_REBOOT_BOARD = 0x81C,
  LEGACY_CHECK_LOGIN = 0x81D,
  LEGACY_GET_RESET_AND_POWER = 0x81E,
  LEGACY_GET_BOARD_STATE = 0x81F,
  LEGACY_SET_CONSOLE = 0x820,
  LEGACY_SET_PAGER = 0x821,
  LEGACY_GET_EVENT = 0x8001E000,
  LEGACY_GET_ERROR_LOG = 0x8001E004,
  LEGACY_GET_DVM = 0x8001E008,
  LEGACY_SECURITY_SWITCH = 0x8001E014,
  LEGACY_SUPPLY_STATUS = 0x8001E018,
  LEGACY_MASK_OFF_SUPPLY = 0x8001E01C,
  LEGACY_POWER_OFF_AT_REBOOT = 0x8001E020,
  LEGACY_POWER_SWITCH = 0x8001E024,
  LEGACY_UPS_STATUS = 0x8001E028,
  LEGACY_WATCHDOG = 0x8001E030,
};

}  // namespace legacy
