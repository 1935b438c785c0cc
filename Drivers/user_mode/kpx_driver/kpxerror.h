// The codes of the console API, carried as the thread's last-error value and kept in a console
// handle (beside system error numbers).
#pragma once
#include "plat/types.h"

enum KpxConsoleError : DWORD {
  KPX_NO_ERROR = 0,
  KPX_ERROR_NO_MODEM = 0xAFFF,
  KPX_ERROR_ALLOCATING = 0xB000,
  KPX_ERROR_CONNECTING = 0xB001,
  KPX_ERROR_LOGIN = 0xB002,
  KPX_ERROR_WAIT_CONNECTION = 0xB003,
  KPX_ERROR_COMMAND_FAILED = 0xB004,
  KPX_ERROR_COMM_CLOSED = 0xB005,
  KPX_ERROR_TIMEOUT = 0xB006,
  KPX_ERROR_INVALID_PARAMETER = 0xB007,
  KPX_ERROR_NO_PROMPT = 0xB008,
  KPX_ERROR_PIPE = 0xB009,
  KPX_ERROR_TRANSMIT = 0xB00A,
  KPX_ERROR_PROTOCOL = 0xB00B,
  KPX_ERROR_MULTIPLE_LOGIN = 0xB00C,
  KPX_ERROR_LOGIN_REJECTED = 0xB00D,
};
