// The console API's handles, connect, wait-for-connection, login, terminate, last error and
// error texts.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "ConsoleApi.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/sync.h"

namespace kpxconsole {
namespace {

// Process-wide objects made on first use (also when threads race to it) and never destroyed,
// so a thread still in a call at process exit never meets a destroyed lock.
std::mutex& table_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::unordered_set<KpxConsoleRecord*>& live_handles() {
  static auto* handles = new std::unordered_set<KpxConsoleRecord*>;
  return *handles;
}
std::mutex& connect_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::mutex& wait_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::mutex& login_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void Register(KpxConsoleRecord* record) {
  std::lock_guard hold(table_lock());
  live_handles().insert(record);
}

// TRUE when the handle was live; it is not from now on, so a second terminate does nothing.
bool Unregister(KpxConsoleHandle handle) {
  std::lock_guard hold(table_lock());
  return live_handles().erase(handle) == 1;
}

// The handle and its session, allocated; NULL (and nothing left over) when memory runs out.
KpxConsoleRecord* NewRecord(const TransportFactory& make_transport) {
  auto* record = new (std::nothrow) KpxConsoleRecord{nullptr, 0};
  if (!record) return nullptr;
  record->session = new (std::nothrow) ConsoleSession(make_transport);
  if (!record->session) {
    delete record;
    return nullptr;
  }
  return record;
}

void Destroy(KpxConsoleRecord* record) {
  delete record->session;  // closes what is still open
  delete record;
}

// The two busy texts of a board that cannot take a session now.
bool IsBusyText(const char* text) {
  return std::strcmp(text, "BVX Busy...") == 0 || std::strcmp(text, "BVX Initializing...") == 0;
}

}  // namespace

KpxConsoleRecord* LiveHandle(KpxConsoleHandle handle) {
  if (!handle) return nullptr;
  std::lock_guard hold(table_lock());
  return live_handles().count(handle) ? handle : nullptr;
}

DWORD Connect(KpxConsoleHandle* out, const TransportFactory& make_transport, int transport_type,
              const char* dial_string, const char* connect_text, const char* user, const char* password) {
  if (!out) return KPX_ERROR_INVALID_PARAMETER;
  std::lock_guard hold(connect_lock());  // dialling and login included
  *out = nullptr;
  KpxConsoleRecord* record = NewRecord(make_transport);
  if (!record) return KPX_ERROR_ALLOCATING;

  // Cleared first, so that a failing step that sets no code of its own is told apart, and read
  // at once, before cleanup calls can change it.
  plat::SetLastError(0);
  if (!record->session->Open(transport_type, dial_string, connect_text)) {
    DWORD error = plat::GetLastError();
    DebugPrint("Could not open connection..\n");
    Destroy(record);
    return error ? error : KPX_ERROR_CONNECTING;
  }
  if (!ConsoleLogin(*record->session, user, password)) {
    DWORD error = plat::GetLastError();
    record->session->Close();
    DebugPrint("Login failed...\n");
    Destroy(record);
    return error ? error : KPX_ERROR_LOGIN;
  }
  record->last_error = 0;
  Register(record);
  *out = record;
  return 0;
}

DWORD WaitForConnection(KpxConsoleHandle* out, const TransportFactory& make_transport, int transport_type,
                        const char* connect_text, const char* user, const char* password, HANDLE connected_event) {
  if (!out) return KPX_ERROR_INVALID_PARAMETER;
  std::lock_guard hold(wait_lock());
  *out = nullptr;
  KpxConsoleRecord* record = NewRecord(make_transport);
  if (!record) return KPX_ERROR_ALLOCATING;
  if (!record->session->OpenWaiting(transport_type, connect_text, connected_event)) {
    DebugPrint("Could not open connection..\n");
    Destroy(record);
    return KPX_ERROR_WAIT_CONNECTION;
  }
  if (user && !connected_event) {
    DebugPrint("Connection made now logining in as %s\n", user);
    if (!ConsoleLogin(*record->session, user, password)) {
      DebugPrint("Login failed...\n");
      record->session->Close();
      Destroy(record);
      return KPX_ERROR_LOGIN;
    }
    DebugPrint("We are login in as %s\n", user);
  }
  record->last_error = 0;
  Register(record);
  *out = record;
  return 0;
}

BOOL WaitForPrompt(ConsoleSession& session, const char* expected) {
  // Each wait is bounded by the session's time-out; a board that keeps sending other texts is
  // given no longer than the session's limit for one wait in all.
  const DWORD start = plat::GetTickCount();
  for (;;) {
    ConsoleMessage message;
    if (!session.KpxWaitForMessage(CONSOLE_MSG_REPLY, &message)) return FALSE;
    WORD status = 0;
    char text[kReplyTextSize];
    if (UnpackFields(message.body, MessageBodyEnd(&message), "w s", &status, text)) {
      if (std::strcmp(text, expected) == 0) return TRUE;
      if (IsBusyText(text)) {
        DebugPrint("The board is busy: %s\n", text);
        return FALSE;
      }
    }
    if (plat::GetTickCount() - start >= ConsoleSession::kWaitLimit) {
      plat::SetLastError(KPX_ERROR_TIMEOUT);
      return FALSE;
    }
  }
}

BOOL ConsoleLogin(ConsoleSession& session, const char* user, const char* password) {
  if (!WaitForPrompt(session, kLoginPrompt)) {
    plat::SetLastError(KPX_ERROR_NO_PROMPT);
    return FALSE;
  }
  ConsoleMessage message;
  if (PackMessage(&message, CONSOLE_MSG_LOGIN, "s s", user ? user : "", password ? password : "") < 0) {
    DebugPrint("Login: the user name and password do not fit one message\n");
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!session.ConsoleSend(&message, nullptr)) return FALSE;
  return session.KpxWaitForMessage(CONSOLE_MSG_LOGIN_ACCEPTED, &message);
}

BOOL BuildCommand(ConsoleMessage* message, const char* line) {
  message->type = CONSOLE_MSG_COMMAND;
  message->length = 0;
  // The s field's length prefix sits where the body length goes: the body is the bare line.
  auto* base = reinterpret_cast<BYTE*>(message);
  WORD counter = 0;
  return PackFields(base + 2, base + sizeof *message, &counter, "s", line) != nullptr;
}

BOOL ConsoleCommand(ConsoleSession& session, const char* line, char* text, WORD* status) {
  ConsoleMessage message;
  if (!BuildCommand(&message, line)) {
    plat::SetLastError(KPX_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status) *status = 1;
  if (!session.ConsoleSend(&message, nullptr)) {
    DWORD error = plat::GetLastError();
    DebugPrint("ConsoleSend failed..\n");
    plat::SetLastError(error);
    return FALSE;
  }
  if (!text || !status) return TRUE;
  if (!session.KpxWaitForMessage(CONSOLE_MSG_REPLY, &message)) return FALSE;
  WORD reply_status = 1;
  if (!UnpackFields(message.body, MessageBodyEnd(&message), "w s", &reply_status, TextOut{text, kReplyTextSize})) {
    DebugPrint("ConsoleCommand: unreadable reply to \"%s\"\n", line);
    text[0] = '\0';
    plat::SetLastError(KPX_ERROR_COMMAND_FAILED);
    return FALSE;
  }
  *status = reply_status;
  if (reply_status != 0) {
    // The board refused: a code of its own, never whatever an earlier call left.
    plat::SetLastError(KPX_ERROR_COMMAND_FAILED);
    return FALSE;
  }
  return TRUE;
}

}  // namespace kpxconsole

using namespace kpxconsole;

extern "C" {

const char* MapKpxErrorToText(DWORD code) {
  switch (code) {
    case KPX_NO_ERROR: return "No Error Created";
    case KPX_ERROR_NO_MODEM: return "Could not find a machine with a modem";
    case KPX_ERROR_ALLOCATING: return "Error allocating memory";
    case KPX_ERROR_CONNECTING: return "Error connecting to the console";
    case KPX_ERROR_LOGIN: return "Error logging in after connection";
    case KPX_ERROR_WAIT_CONNECTION: return "Error, timedout waiting for a message";
    case KPX_ERROR_COMMAND_FAILED: return "Do command failed";
    case KPX_ERROR_COMM_CLOSED: return "Error the commport is closed";
    case KPX_ERROR_TIMEOUT: return "Timed out waiting for a message from BVX";
    case KPX_ERROR_INVALID_PARAMETER: return "An invalid parameter was passed to a function";
    case KPX_ERROR_NO_PROMPT: return "Timedout waiting for a Command Result";
    case KPX_ERROR_PIPE: return "Error Creating Named pipe of Specifed Machine";
    case KPX_ERROR_TRANSMIT: return "Error Transmitting Data";
    case KPX_ERROR_PROTOCOL: return "Error in Protocol";
    case KPX_ERROR_MULTIPLE_LOGIN: return "BVX Login attempted in multiple threads.";
    default: break;
  }
  thread_local char text[48];
  std::snprintf(text, sizeof text, "Error Not Found: ErrorCode = 0x%X", static_cast<unsigned>(code));
  return text;
}

DWORD KpxConsoleConnect(KpxConsoleHandle* out, int transport_type, const char* dial_string, const char* connect_text,
                        const char* user, const char* password, int /*unused*/) {
  return Connect(out, CreateTransport, transport_type, dial_string, connect_text, user, password);
}

DWORD KpxWaitForConnection(KpxConsoleHandle* out, int transport_type, const char* connect_text, const char* user,
                           const char* password, HANDLE connected_event, int /*unused*/) {
  return WaitForConnection(out, CreateTransport, transport_type, connect_text, user, password, connected_event);
}

BOOL KpxConsoleLogin(KpxConsoleHandle handle, const char* user, const char* password) {
  KpxConsoleRecord* record = LiveHandle(handle);
  if (!record) return FALSE;
  std::lock_guard hold(login_lock());
  if (ConsoleLogin(*record->session, user, password)) return TRUE;
  record->last_error = KPX_ERROR_LOGIN;
  return FALSE;
}

DWORD KpxGetLastError(KpxConsoleHandle handle) {
  KpxConsoleRecord* record = LiveHandle(handle);
  return record ? record->last_error : static_cast<DWORD>(KPX_ERROR_INVALID_PARAMETER);
}

void KpxTerminateConnection(KpxConsoleHandle handle) {
  if (!Unregister(handle)) return;
  ConsoleSession& session = *handle->session;
  try {
    // The logout, then the board's answer; each wait is bounded by the session's time-out, and
    // both end at once when the link has closed.
    HANDLE acknowledged = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ConsoleMessage message;
    if (BuildCommand(&message, "logout") && session.ConsoleSend(&message, acknowledged) && acknowledged)
      plat::WaitForSingleObject(acknowledged, ConsoleSession::kTimeout);
    if (acknowledged) plat::CloseHandle(acknowledged);  // the session keeps a handle of its own
    session.KpxWaitForMessage(CONSOLE_MSG_LOGOUT_REPLY, &message);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
  handle->last_error = 0;
  session.Close();
  Destroy(handle);
}

}  // extern "C"
