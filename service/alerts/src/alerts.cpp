/*
 * Turns one event into up to four deliveries and asks the registry anew before each of them
 * whether its bit is set. Notify drives the sequence and ignores what the single deliveries
 * return, so a failed alert or trap stops none of the later ones; only an exception ends it early.
 * The network alert passes through two steps: NetAlert formats the text with GetMessageText, then
 * RaiseAdminAlert packs it into the alerter's record. Nothing is kept between calls, and the one
 * shared object is the service's event source, used to report an exception.
 */
#include "zrv/alerts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/io.h"
#include "plat/message_table.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "plat/ui.h"
#include "VltZrvSr.h"  // the ids of the service's message table
#include "zrv/common.h"

// The service's own event source; the service program defines it.
extern "C" HANDLE ghZrvEventSource;

using namespace zrv::alerts;

namespace {

constexpr DWORD kMessageLanguage = 1;
constexpr DWORD kMessageWidth = 60;
constexpr std::size_t kAlertTextBytes = 150;  // "\n", the text, "\n" and the NUL
constexpr std::size_t kAlertTextMax = kAlertTextBytes - 3;
constexpr const char* kServiceName = "Zarvel";
constexpr const char* kTrapPipe = "\\pipe\\VltSnmp";
// How long the agent has to answer a trap. Notify runs on an event thread: an agent that takes
// the trap and never answers must not hold that thread, and with it every later event.
constexpr DWORD kTrapAnswerMs = 3000;

struct TrapHeader {
  DWORD kind, subkind, status, value;
};
struct TrapBlock {
  DWORD generic, specific, count;
};
// Both structs go onto the pipe as raw memory, so their sizes are part of the protocol: padding or
// another field would shift all that follows.
static_assert(sizeof(TrapHeader) == 16 && sizeof(TrapBlock) == 12);

bool write_all_of(HANDLE pipe, const void* data, DWORD size) {
  DWORD written = 0;
  return plat::WriteFile(pipe, data, size, &written, nullptr) && written > 0;
}

}  // namespace

extern "C" BOOL IsAlertEnabled(const char* group, const char* eventName, DWORD bit) {
  if (group == nullptr || eventName == nullptr) throw std::invalid_argument("alert without a group or event name");
  std::string path = std::string(kConfigurationKey) + "\\" + group;
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Asking has a side effect: a missing group key is created here. When that fails there is
  // nowhere to store a default, so the answer is yes without a write.
  if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, plat::REG_OPTION_NON_VOLATILE,
                           plat::KEY_ALL_ACCESS, nullptr, &key, &disposition) != plat::ERROR_SUCCESS)
    return TRUE;
  // size goes in as the room available, 4 bytes, and comes back as the value's length. A longer
  // value makes the query fail and is then replaced like a missing one.
  DWORD type = plat::REG_NONE, mask = 0, size = sizeof mask;
  LONG rc = plat::RegQueryValueEx(key, eventName, nullptr, &type, reinterpret_cast<BYTE*>(&mask), &size);
  if (rc == plat::ERROR_SUCCESS && type == plat::REG_DWORD && size == sizeof mask) {
    plat::RegCloseKey(key);
    // With a mask of 10 the bits 2 and 8 answer TRUE, 1 and 4 answer FALSE.
    return (mask & bit) != 0;
  }
  // Storing 15 gives the administrator a value to edit, and the later queries of the same Notify
  // find it.
  RegSet(key, eventName, kAllDeliveries);
  plat::RegCloseKey(key);
  return TRUE;
}

extern "C" BOOL Notify(const char* group, const char* eventName, HANDLE eventSource, DWORD messageId,
                       DWORD trapNumber, HMODULE module, const char* s1, const char* s2) {
  return plat::threads::guarded(
      [&]() -> BOOL {
        if (s1 == nullptr) s2 = nullptr;  // the second insert only ever follows the first
        if (IsAlertEnabled(group, eventName, kEventLog)) {
          // The overload is chosen by the number of inserts, so that the entry carries just the
          // strings that exist.
          if (s2 != nullptr)
            LogEvent(eventSource, messageId, s1, s2);
          else if (s1 != nullptr)
            LogEvent(eventSource, messageId, s1);
          else
            LogEvent(eventSource, messageId);
        }
        if (IsAlertEnabled(group, eventName, kNetworkAlert)) NetAlert(messageId, module, s1, s2);
        if (IsAlertEnabled(group, eventName, kSnmpTrap) && trapNumber != 0)
          SendSnmpTrap(".", 6, trapNumber, 0, nullptr);  // 6: enterprise-specific
        if (IsAlertEnabled(group, eventName, kBeep)) plat::MessageBeep(plat::MB_ICONASTERISK);
        return TRUE;
      },
      []() -> BOOL {
        LogEvent(ghZrvEventSource, EVENT_NOTIFY_EXCEPTION);
        return FALSE;
      });
}

extern "C" BOOL GetMessageText(DWORD messageId, HMODULE module, const char* s1, const char* s2, char* out,
                               int size) {
  // A size of 0 or less leaves no room even for the terminator.
  if (out == nullptr || size <= 0) return FALSE;
  return plat::threads::guarded(
      [&]() -> BOOL {
        // The inserts travel as ARGUMENT_ARRAY's va_list; FormatMessage only reads them.
        const char* inserts[2] = {s1, s2};
        // With ALLOCATE_BUFFER, FormatMessage allocates the text and stores its address here,
        // hence the cast of &text below. The width shares the flags argument because its low byte
        // is the line length.
        char* text = nullptr;
        DWORD length = plat::FormatMessage(plat::FORMAT_MESSAGE_ALLOCATE_BUFFER | plat::FORMAT_MESSAGE_FROM_HMODULE |
                                               plat::FORMAT_MESSAGE_ARGUMENT_ARRAY | kMessageWidth,
                                           module, messageId, kMessageLanguage, reinterpret_cast<char*>(&text), 0,
                                           reinterpret_cast<va_list*>(const_cast<char**>(inserts)));
        if (length == 0) {
          out[0] = '\0';
          return FALSE;
        }
        // A size of 12 keeps 11 characters and leaves the last byte for the NUL. A cut text still
        // counts as success.
        std::size_t kept = std::min<std::size_t>(length, static_cast<std::size_t>(size) - 1);
        std::memcpy(out, text, kept);
        out[kept] = '\0';
        plat::LocalFree(text);
        return TRUE;
      },
      []() -> BOOL { return FALSE; });
}

extern "C" BOOL NetAlert(DWORD messageId, HMODULE module, const char* s1, const char* s2) {
  // Larger than the 147 characters RaiseAdminAlert keeps, so the cut made here never shows in the
  // alert.
  char text[300];
  if (!GetMessageText(messageId, module, s1, s2, text, sizeof text)) return FALSE;
  return RaiseAdminAlert(text) == plat::NERR_Success;
}

extern "C" DWORD RaiseAdminAlert(const char* text) {
  if (text == nullptr) return plat::ERROR_INVALID_PARAMETER;
  // A text of 200 characters becomes 1 + 147 + 1 = 149, which with the NUL just fills the 150
  // units of area.
  std::string message = "\n" + std::string(text, strnlen(text, kAlertTextMax)) + "\n";

  alignas(plat::ADMIN_OTHER_INFO) BYTE record[kAdminAlertSize] = {};
  // The 1 announces a single string behind the header.
  plat::ADMIN_OTHER_INFO info{kAdminAlertCode, 1};
  std::memcpy(record, &info, sizeof info);
  WCHAR area[kAlertTextBytes] = {};
  if (plat::MultiByteToWideChar(plat::CP_ACP, plat::MB_PRECOMPOSED, message.c_str(), -1, area, kAlertTextBytes) == 0)
    return plat::GetLastError();
  // The 8-byte header and 150 units of 2 bytes make up the 308 bytes of the record. It is sent
  // whole, with zeros behind a shorter text.
  std::memcpy(record + sizeof info, area, sizeof area);
  return plat::NetAlertRaiseEx(plat::ALERT_ADMIN_EVENT, record, kAdminAlertSize, kServiceName);
}

extern "C" BOOL SendSnmpTrap(const char* server, DWORD generic, DWORD specific, DWORD count, const void* records) {
  if (server == nullptr || (count > 0 && records == nullptr)) return FALSE;
  std::string name = std::string("\\\\") + server + kTrapPipe;
  HANDLE opened = plat::CreateFile(name.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                                   plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
                                   plat::FILE_FLAG_OVERLAPPED, nullptr);
  if (opened == plat::INVALID_HANDLE_VALUE) return FALSE;
  std::unique_ptr<void, BOOL (*)(HANDLE)> owned(opened, plat::CloseHandle);  // also when the thread ends
  HANDLE pipe = owned.get();

  TrapHeader header{2, 3, 0, 0};
  TrapBlock block{generic, specific, count};
  bool sent = write_all_of(pipe, &header, sizeof header) && write_all_of(pipe, &block, sizeof block);
  const auto* record = static_cast<const BYTE*>(records);
  // The index is widened before the multiplication, so the offset is not computed in 32 bits;
  // record 1 starts at byte 2004. The first failed write ends the loop.
  for (DWORD k = 0; sent && k < count; ++k) sent = write_all_of(pipe, record + k * std::size_t{kTrapRecordSize}, kTrapRecordSize);
  TrapHeader answer{};
  DWORD read = 0;
  // The answer is awaited only after a complete send. Its content is not examined: that bytes
  // arrived in time is enough.
  bool answered = sent && plat::io::read_within(pipe, &answer, sizeof answer, &read, kTrapAnswerMs) && read > 0;
  return answered ? TRUE : FALSE;
}
