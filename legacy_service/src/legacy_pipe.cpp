#include "legacy_pipe.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "ZarvApi.h"
#include "event_reporting.h"
#include "msglib/servers.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "vltmsg.h"

namespace legacy {

using namespace plat;

namespace {

// The server's own board API handle and the driver type it was opened with; set once, before
// the first connection, and read by every connection thread.
HANDLE g_server_driver = INVALID_HANDLE_VALUE;
DWORD g_server_driver_type = ZARV_DRIVER_NONE;

// Every request that uses the board's console holds this for its whole session: the sessions
// of one system share one console link, and two at once would take each other's replies.
std::mutex g_console_lock;

DWORD status_of(BOOL ok) { return ok ? 0 : 1; }

// The device controls a client may not send: they would take the worker's events or error-log
// entries, mask off supplies or change the power-off flag behind the worker's back.
bool refused_control(DWORD code) {
  return code == LEGACY_GET_EVENT || code == LEGACY_GET_ERROR_LOG || code == LEGACY_MASK_OFF_SUPPLY ||
         code == LEGACY_POWER_OFF_AT_REBOOT;
}

void terminate_text_fields(LegacyRequest* request) {
  for (int field = 1; field <= kLegacyTextFields; ++field) request->text(field)[kLegacyTextSize - 1] = '\0';
}

// The seven readings of 0x813, read by a thread of their own and waited for at most 10 s.
DWORD read_sensors(LegacyRequest* request) {
  auto block = std::make_shared<SensorBlock>();
  auto* shared = new (std::nothrow) std::shared_ptr<SensorBlock>(block);
  if (shared == nullptr) return 1;
  HANDLE thread = CreateThread(nullptr, 0, ReadSensorReadings, shared, 0, nullptr);
  if (thread == nullptr) {
    delete shared;
    return 1;
  }
  DWORD all_read = FALSE;
  // After a time-out the reading thread goes on alone; the block is its until it ends.
  bool ended = WaitForSingleObject(thread, kSensorReadLimit) == WAIT_OBJECT_0;
  if (ended) GetExitCodeThread(thread, &all_read);
  CloseHandle(thread);
  if (!ended || all_read != TRUE) return 1;
  for (int i = 0; i < kSensorChannels; ++i) request->set_word(8 + 4 * i, block->values[i]);
  return 0;
}

DWORD serve_watchdog(LegacyRequest* request) {
  switch (request->word(8)) {
    case 0: SetWatchdogPeriod(0); return 0;
    case 1: SetWatchdogPeriod(kWatchdogOnPeriod); return 0;
    case 99: request->set_word(8, GetWatchdogEnabled()); return 0;
    default: return 1;
  }
}

DWORD serve_tessel(LegacyRequest* request) {
  if (request->code == LEGACY_WATCHDOG) return serve_watchdog(request);
  if (refused_control(request->code)) return 1;
  DWORD returned = 0;
  if (DeviceIoControl(g_server_driver, request->code, request->data, kLegacyDataSize, request->data, kLegacyDataSize,
                      &returned, nullptr))
    return 0;
  return GetLastError();
}

// Connects to the board's console as `user` for one request; nullptr when the login fails.
KpxConsoleHandle console_login(const char* user, const char* password) {
  KpxConsoleHandle handle = nullptr;
  if (KpxConsoleConnect(&handle, 0, nullptr, nullptr, user, password, 0) != 0) return nullptr;
  return handle;
}

BOOL read_board_state(LegacyRequest* request, KpxStateRecord* state) {
  return ConsoleAction(request->text(1), request->text(2),
                       [state](KpxConsoleHandle console) { return KpxConsoleGetKpxState(console, state); });
}

// 0x817: the board takes a new password for a user only once that user has logged in with the
// current one (text field 4).
BOOL modify_user(LegacyRequest* request) {
  if (!ConsoleAction(request->text(1), request->text(4), [](KpxConsoleHandle) -> BOOL { return TRUE; })) return FALSE;
  return ZarvModifyUser(g_server_driver, request->text(1), request->text(2), request->text(3));
}

// A state slot cut to a text field (39 characters and the NUL).
void copy_slot(char* field, const char* slot) {
  std::memset(field, 0, kLegacyTextSize);
  std::memcpy(field, slot, strnlen(slot, kLegacyTextSize - 1));
}

DWORD serve_console(LegacyRequest* request, LegacyStateReply* state) {
  std::lock_guard lock(g_console_lock);
  const char* user = request->text(1);
  const char* password = request->text(2);
  switch (request->code) {
    case LEGACY_MODIFY_USER: return status_of(modify_user(request));
    case LEGACY_REBOOT_SERVER: return status_of(ConsoleAction(user, password, KpxConsoleRebootServer));
    case LEGACY_RESET_SERVER: return status_of(ConsoleAction(user, password, KpxConsoleResetServer));
    case LEGACY_POWERDOWN_SERVER: return status_of(ConsoleAction(user, password, KpxConsolePowerdownServer));
    case LEGACY_REBOOT_BOARD: return status_of(ConsoleAction(user, password, KpxConsoleRebootKpx));
    case LEGACY_CHECK_LOGIN: return status_of(ConsoleAction(user, password, [](KpxConsoleHandle) -> BOOL { return TRUE; }));
    case LEGACY_GET_RESET_AND_POWER: {
      auto record = std::make_unique<KpxStateRecord>();
      if (!read_board_state(request, record.get())) return 1;
      copy_slot(request->text(1), record->slots[10]);
      copy_slot(request->text(2), record->slots[11]);
      return 0;
    }
    case LEGACY_GET_BOARD_STATE: return status_of(read_board_state(request, &state->state));
    case LEGACY_SET_CONSOLE: return status_of(SetConsoleSettings(request));
    case LEGACY_SET_PAGER: return status_of(SetPagerSettings(request));
    default: return 1;
  }
}

DWORD serve_board(LegacyRequest* request, LegacyStateReply* state) {
  switch (request->code) {
    case LEGACY_UPDATE_BIOS: return status_of(ZarvBeginUpdate(g_server_driver, 0));
    case LEGACY_UPDATE_APPLICATION: return status_of(ZarvBeginUpdate(g_server_driver, 1));
    case LEGACY_REINITIALIZE: ZarvReinitialize(g_server_driver); return 0;
    case LEGACY_RESET_BOARD: ZarvReset(g_server_driver); return 0;
    case LEGACY_SECURITY_SWITCH: request->set_word(8, ZarvDvrGetSecuritySwitchStatus(g_server_driver)); return 0;
    case LEGACY_SUPPLY_STATUS:
    case LEGACY_POWER_SWITCH: request->set_word(8, 1); return 0;
    case LEGACY_UPS_STATUS: request->set_word(8, 0); return 0;
    default:
      if (request->code >= LEGACY_MODIFY_USER && request->code <= LEGACY_SET_PAGER) return serve_console(request, state);
      return 1;
  }
}

// The blank-separated words of a text field, each copied into a buffer of its own.
struct Words {
  static constexpr int kMax = 4;
  char word[kMax][kLegacyTextSize] = {};
  int count = 0;
};
Words split_words(const char* field) {
  Words out;
  const char* p = field;
  while (out.count < Words::kMax) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    int n = 0;
    while (p[n] != '\0' && p[n] != ' ') ++n;
    std::memcpy(out.word[out.count], p, n);
    ++out.count;
    p += n;
  }
  return out;
}

int number_of(const char* word) { return static_cast<int>(std::strtol(word, nullptr, 10)); }

// The words of fields 1 to 4 (and 5 for the pager), every one present.
struct SettingsWords {
  Words login, strings, line, bits, pager;
};
bool take_settings_words(LegacyRequest* request, bool pager, SettingsWords* out) {
  out->login = split_words(request->text(1));
  out->strings = split_words(request->text(2));
  out->line = split_words(request->text(3));
  out->bits = split_words(request->text(4));
  if (pager) out->pager = split_words(request->text(5));
  return out->login.count >= 2 && out->strings.count >= 2 && out->line.count >= 4 && out->bits.count >= 2 &&
         (!pager || out->pager.count >= 2);
}

}  // namespace

BOOL OpenLegacyServer() {
  g_server_driver = ZarvDvrOpen();
  // Taken after the open: before the process's first open the library knows no back-end yet.
  g_server_driver_type = ZarvDvrGetId();
  return g_server_driver != INVALID_HANDLE_VALUE;
}

DWORD LegacyRequestServer(void*) {
  if (!OpenLegacyServer()) {
    PostLoggerEvent(VLT_PIPE_NO_DRIVER);
    return 0;
  }
  bool creating_failed = false;
  for (;;) {
    // The service's attributes (LocalSystem and Administrators), built once; overlapped, so
    // that every wait for a client is bounded.
    HANDLE pipe = NpCreatePipe(kLegacyPipeName, FILE_FLAG_OVERLAPPED);
    if (pipe == INVALID_HANDLE_VALUE) {
      // Reported once per run of failures; the server tries again instead of ending, since
      // instances come free as their clients are served or time out.
      if (!creating_failed) PostLoggerEvent(VLT_PIPE_NOT_CREATED);
      creating_failed = true;
      Sleep(kLegacyCreateRetryPause);
      continue;
    }
    creating_failed = false;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      PostLoggerEvent(VLT_PIPE_CONNECT_FAILED);
      CloseHandle(pipe);
      continue;
    }
    HANDLE thread = CreateThread(nullptr, 0, ProcessLegacyRequest, pipe, 0, nullptr);
    if (thread == nullptr) {
      PostLoggerEvent(VLT_PIPE_NO_CLIENT_THREAD);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      continue;
    }
    CloseHandle(thread);
  }
}

void ServeLegacyRequest(LegacyRequest* request, LegacyStateReply* state) {
  terminate_text_fields(request);
  switch (request->code) {
    case LEGACY_GET_DRIVER_TYPE:
      request->code = g_server_driver_type;
      request->status = 0;
      return;
    case LEGACY_READ_SENSORS: request->status = read_sensors(request); return;
    case LEGACY_GET_DVM: {
      DWORD value = 0;
      BOOL ok = ZarvDvrGetDvm(g_server_driver, request->word(8), &value);
      if (ok) request->set_word(8, value);
      request->status = status_of(ok);
      return;
    }
    default: break;
  }
  if (g_server_driver_type == ZARV_DRIVER_TESSEL)
    request->status = serve_tessel(request);
  else if (g_server_driver_type == ZARV_DRIVER_BOARD)
    request->status = serve_board(request, state);
  else
    request->status = 1;
}

DWORD ProcessLegacyRequest(void* parameter) {
  HANDLE pipe = parameter;
  LegacyRequest request{};
  DWORD read = 0;
  if (!io::read_within(pipe, &request, sizeof request, &read, kLegacyIoLimit) || read == 0) {
    PostLoggerEvent(VLT_PIPE_READ_FAILED);
  } else {
    auto state = std::make_unique<LegacyStateReply>();
    *state = {};
    ServeLegacyRequest(&request, state.get());
    const void* reply = &request;
    DWORD size = read;
    if (request.code == LEGACY_GET_BOARD_STATE) {  // answered with the state record, whatever was sent
      state->status = request.status;
      reply = state.get();
      size = sizeof *state;
    }
    DWORD written = 0;
    if (!WriteFile(pipe, reply, size, &written, nullptr) || written != size) PostLoggerEvent(VLT_PIPE_WRITE_FAILED);
  }
  // The reply must be read before the disconnect drops it; a client that never reads it is
  // dropped after the same bound.
  io::flush_within(pipe, kLegacyIoLimit);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  return 0;
}

DWORD ReadSensorReadings(void* parameter) {
  std::unique_ptr<std::shared_ptr<SensorBlock>> shared(static_cast<std::shared_ptr<SensorBlock>*>(parameter));
  SensorBlock& block = **shared;
  BOOL all = TRUE;
  for (int i = 0; i < kSensorChannels; ++i)
    if (!ZarvDvrGetDvm(g_server_driver, kSensorChannelOrder[i], &block.values[i])) all = FALSE;
  return all;
}

BOOL ConsoleAction(const char* user, const char* password, const ConsoleActionRoutine& action) {
  KpxConsoleHandle console = console_login(user, password);
  if (console == nullptr) return FALSE;
  BOOL result = action(console);
  KpxTerminateConnection(console);
  return result;
}

// The console API takes the line as line_a data bits and line_b speed ("9600N8/1H").
BOOL SetConsoleSettings(LegacyRequest* request) {
  SettingsWords w;
  if (!take_settings_words(request, false, &w)) return FALSE;
  int speed = number_of(w.line.word[1]);
  int data_bits = number_of(w.bits.word[0]);
  int stop_bits = number_of(w.bits.word[1]);
  char parity = w.line.word[2][0];
  char flow = w.line.word[3][0];
  return ConsoleAction(w.login.word[0], w.login.word[1], [&](KpxConsoleHandle console) -> BOOL {
    return KpxConsoleSetConsole(console, w.line.word[0], w.strings.word[0], data_bits, speed, parity, stop_bits, flow) &&
           KpxConsoleSetAutoAnswer(console, w.strings.word[1], data_bits, speed, parity, stop_bits, flow);
  });
}

BOOL SetPagerSettings(LegacyRequest* request) {
  SettingsWords w;
  if (!take_settings_words(request, true, &w)) return FALSE;
  return ConsoleAction(w.login.word[0], w.login.word[1], [&w](KpxConsoleHandle console) {
    return KpxConsoleSetPager(console, w.line.word[0], w.strings.word[0], number_of(w.bits.word[0]),
                              number_of(w.line.word[1]), w.line.word[2][0], number_of(w.bits.word[1]),
                              w.line.word[3][0], w.strings.word[1], w.pager.word[1], w.pager.word[0]);
  });
}

namespace {
void watchdog_beeps(int count) {
  for (int i = 0; i < count; ++i) Beep(220, 1000);
}
}  // namespace

BOOL GetWatchdogEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kWatchdogKeyPath, 0, KEY_READ, &key) != 0) {
    watchdog_beeps(1);
    return FALSE;
  }
  DWORD period = 0, type = 0, size = sizeof period;
  LONG result = RegQueryValueEx(key, kWatchdogValueName, nullptr, &type, reinterpret_cast<BYTE*>(&period), &size);
  RegCloseKey(key);
  if (result != 0 || size != sizeof period) {
    watchdog_beeps(2);
    return FALSE;
  }
  return period != 0;
}

void SetWatchdogPeriod(DWORD period) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kWatchdogKeyPath, 0, KEY_WRITE, &key) != 0) {
    watchdog_beeps(1);
    return;
  }
  LONG result = RegSetValueEx(key, kWatchdogValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&period), sizeof period);
  RegCloseKey(key);
  if (result != 0) watchdog_beeps(2);
}

}  // namespace legacy
