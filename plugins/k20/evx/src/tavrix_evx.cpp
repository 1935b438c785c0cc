// Tavrix.EVX: the event plug-in for the K20 hardware (driver type 8). It turns each K20 event
// into an alert of the "K20" group, delivered by the service's Notify, and asks the service to
// power the server off for an asserted fatal condition.
#include <cstring>

#include "k20_events.h"
#include "plat/eventlog.h"
#include "plat/modules.h"
#include "service_imports.h"

#define EVX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kK20DriverType = 8;
constexpr const char* kEventSource = "K20";
constexpr const char* kAlertGroup = "K20";
constexpr int kShutdownSeconds = 15;
constexpr UINT kForcedPowerOff = 0x4 | 0x8;  // EWX_FORCE | EWX_POWEROFF

// The module whose message table holds this plug-in's texts, taken once when it is loaded.
HMODULE own_module = nullptr;
// Written once by EvtInit on the loader thread, before any event can arrive.
HANDLE k20_source = nullptr;

__attribute__((constructor)) void keep_own_module() {
  plat::GetModuleHandleEx(plat::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<const char*>(&keep_own_module), &own_module);
}

}  // namespace

// A failed registration leaves the source NULL: the alerts still go out, without log entries.
EVX_EXPORT DWORD EvtInit() {
  k20_source = plat::RegisterEventSource(nullptr, kEventSource);
  return kK20DriverType;
}

// Runs on the service's event thread and on connection threads at once; all state is local.
EVX_EXPORT int EvtProcessEvent(DWORD eventId, const void* data, DWORD length) {
  using namespace tavrix_evx;
  if (length != sizeof(K20EventData) || data == nullptr) return 0;
  const K20EventRow* row = find_event(eventId);
  if (row == nullptr) return 0;

  K20EventData event;
  std::memcpy(&event, data, sizeof event);
  const std::string value = format_value(event.value);
  const bool asserted = event.asserted == 1;
  const K20Alert& alert = asserted ? row->asserted : row->cleared;

  Notify(kAlertGroup, row->name, k20_source, alert.message_id, alert.trap_number, own_module, value.c_str(),
         nullptr);

  if (asserted && row->fatal) {
    // The shutdown goes ahead also without a reason text.
    char reason[252] = {};
    if (!GetMessageText(alert.message_id, own_module, value.c_str(), nullptr, reason, 250)) reason[0] = '\0';
    Shutdown(reason, kShutdownSeconds, kForcedPowerOff);
  }
  return 0;
}
