// The hardware worker: it opens the board API, starts its companion threads, and then waits for
// hardware events for ever, handling each through a fixed table of fifteen entries.
#pragma once
#include <array>

#include "ZarvApi.h"
#include "config.h"
#include "plat/types.h"

namespace legacy {

inline constexpr const char* kStatusChangeMessage = "Veltro Zarv Status Change Message";
inline constexpr int kReportedWaitFailures = 10;  // then once more as 0xE000004A, then silence
inline constexpr DWORD kSlowRetryMilliseconds = 15000;
inline constexpr DWORD kAcPollMilliseconds = 15000;
inline constexpr DWORD kFanGroupMilliseconds = 120000;
inline constexpr int kFanGroups = 4;

struct EventTableEntry {
  int kind;  // 0 ignore; 1, 3 and 4 call the handler
  void (*handler)();
};
inline constexpr int kEventCodes = 15;
const std::array<EventTableEntry, kEventCodes>& EventTable();

// The thread routine: never returns while the service runs.
DWORD HardwareWorker(void*);

// Start-up of the worker's state for an open board API handle: the driver type, the present
// supplies, the power requirements and the UPS status (with their snapshot words and the posts
// of a failed read).
void InitWorkerState(HANDLE driver);

// Handles Worker().event as the table says (a code above 14 posts 0xE000001A).
void DispatchEvent();

// What the worker does after each return of the event wait: the beep (when configured), the
// alert and trap flags read again, then the event handled, or the failure counted and reported.
// `config` is the worker's open configuration, or NULL when it could not be opened: then the
// start-up values hold.
void AfterEventWait(BOOL got_event, const ServiceConfig* config, const DeliverySettings& startup);

// The supplies logic.
BOOL RedundancyHolds(DWORD failed);
void MaskOffFailedSupplies(DWORD failed);
BOOL AcRestored(HANDLE driver);

// The companion threads.
DWORD ErrorLogThread(void*);
DWORD AcRestoreThread(void*);

// Fan groups with a running countdown (bit g for group g), for tests.
DWORD FanCountdownGroups();
// Ends every fan countdown (tests between cases).
void CancelFanCountdowns();

}  // namespace legacy
