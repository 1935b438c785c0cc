/*
 * Waits for hardware events from the driver or board and turns each one into log reports, snapshot
 * changes and, for the serious ones, a shutdown countdown. The worker thread opens the driver,
 * starts its companion threads, records the supply state and then loops: gate, event wait, gate,
 * AfterEventWait, which dispatches through a table indexed by event code. Handlers take their
 * arguments from the one event record in Worker(), which the next wait overwrites. Fan countdowns
 * and the wait for AC run on detached threads, and the fan slots are guarded by g_fan_mutex.
 */
#include "worker.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_reporting.h"
#include "event_texts.h"
#include "legacy_pipe.h"
#include "legacy_shutdown.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/io.h"
#include "plat/privilege.h"
#include "plat/sync.h"
#include "plat/thread_messages.h"
#include "snapshot.h"
#include "vltmsg.h"
#include "worker_state.h"

namespace legacy {

namespace {

// Only bits 0 to 4 count as supplies: 0x23 has three bits set but gives 2.
int supply_count(DWORD mask) { return std::popcount(mask & 0x1Fu); }

// The pointers refer to the caller's temporary strings, which live until the whole call expression
// ends, so they are valid for the length of ReportHardwareEvent and no longer.
void report(DWORD id, std::initializer_list<std::string> strings = {}) {
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  ReportHardwareEvent(id, static_cast<int>(pointers.size()), pointers.empty() ? nullptr : pointers.data());
}

// A reading of a channel as an insertion string; "??" when the read fails.
std::string reading_of(DWORD channel) {
  DWORD reading = 0;
  if (!ZarvDvrGetDvm(Worker().driver, channel, &reading)) return "??";
  return ReadingText(channel, reading);
}

// The step through LONG makes 0xFFFFFFFF print as -1.
std::string signed_text(DWORD value) { return std::to_string(static_cast<long>(static_cast<LONG>(value))); }

// Starts a companion thread of the worker (nobody waits for it); whether it started.
bool start_thread(plat::LPTHREAD_START_ROUTINE routine, void* parameter = nullptr) {
  HANDLE thread = plat::CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread == nullptr) return false;
  plat::CloseHandle(thread);
  return true;
}

// --- supplies -------------------------------------------------------------------------------------

void supply_failure(DWORD holds_id, DWORD lost_id) {
  // data1 is the mask of failed supplies. While the rest can carry the load, the failed ones are
  // masked off in the driver and the system runs on; otherwise the powerdown countdown follows the
  // report.
  DWORD failed = Worker().event.data1;
  std::string list = NumberList(failed, kSupplyBits);
  if (RedundancyHolds(failed)) {
    report(holds_id, {list});
    MaskOffFailedSupplies(failed);
  } else {
    report(lost_id, {list});
    ImmediatePowerdown();
  }
}

// With a UPS there are three outcomes. Outside an AC outage the event is only reported. During one
// the driver is asked again: if AC is still out, the report is followed by the powerdown, and if
// it is back, AC restored is reported in place of the UPS event.
void ups_event(DWORD with_ups, DWORD without_ups) {
  WorkerState& w = Worker();
  if (w.ups == 0) {
    report(without_ups);
    return;
  }
  std::string list = NumberList(w.event.data1, kSupplyBits);
  if (!w.waiting_for_ac) {
    report(with_ups, {list});
  } else if (!AcRestored(w.driver)) {
    report(with_ups, {list});
    ImmediatePowerdown();
  } else {
    // AcRestoreThread clears only the shared word, so this flag can stay set after AC has
    // returned, until a UPS event gets here.
    w.waiting_for_ac = false;
    report(VLT_AC_RESTORED, {list});
  }
}

// --- fans -----------------------------------------------------------------------------------------

// One fan group's countdown: a timed wait that a recovery of the group cancels.
struct FanCountdown {
  int group = 0;
  // Manual-reset, so a cancel sent before the timer thread begins to wait still counts. Slot and
  // thread share ownership, and the handle is closed with the last owner.
  HANDLE cancel = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ~FanCountdown() {
    if (cancel) plat::CloseHandle(cancel);
  }
};

std::mutex g_fan_mutex;
std::shared_ptr<FanCountdown> g_fan_slots[kFanGroups];

// The slot is emptied under the lock and the event is set outside it; the local shared_ptr keeps
// the handle open until then. For an empty slot nothing happens, so repeated recoveries have no
// effect.
void cancel_fan_slot(int group) {
  std::shared_ptr<FanCountdown> countdown;
  {
    std::lock_guard lock(g_fan_mutex);
    countdown.swap(g_fan_slots[group]);
  }
  if (countdown) plat::SetEvent(countdown->cancel);
}

// Takes over the heap-held shared_ptr made by start_fan_countdown, so each return path frees it.
// Only a real timeout leads on to the powerdown; a cancel or a failed wait ends the thread.
DWORD FanGroupTimer(void* parameter) {
  std::unique_ptr<std::shared_ptr<FanCountdown>> held(static_cast<std::shared_ptr<FanCountdown>*>(parameter));
  std::shared_ptr<FanCountdown> countdown = *held;
  if (plat::WaitForSingleObject(countdown->cancel, kFanGroupMilliseconds) != plat::WAIT_TIMEOUT) return 0;
  {
    // The group's slot is free again: should the powerdown be cancelled at the dialog, a later
    // report of the group starts a new countdown.
    std::lock_guard lock(g_fan_mutex);
    // The wait can time out just as cancel_fan_slot empties the slot, and a new countdown may even
    // be in it by now. Only the countdown still in its own slot may shut the system down.
    if (g_fan_slots[countdown->group] != countdown) return 0;  // recovered meanwhile
    g_fan_slots[countdown->group].reset();
  }
  PostLoggerEvent(VLT_FAN_GROUP_TIMED_OUT);
  // Runs without g_fan_mutex, because the countdown lasts for seconds and the worker needs the
  // mutex for further fan events.
  ImmediatePowerdown();
  return 0;
}

// A failed group keeps the countdown it has; only a group without one gets a new one.
void start_fan_countdown(int group) {
  // Built before the lock is taken. If the group already has a countdown, this one is dropped and
  // its destructor closes the event.
  auto countdown = std::make_shared<FanCountdown>();
  countdown->group = group;
  {
    std::lock_guard lock(g_fan_mutex);
    if (g_fan_slots[group]) return;
    // The slot is filled before the thread starts, so that a recovery can cancel the countdown
    // from the first moment and the timer finds itself in the slot when it expires.
    if (countdown->cancel != nullptr) g_fan_slots[group] = countdown;
  }
  if (countdown->cancel != nullptr && start_thread(FanGroupTimer, new std::shared_ptr<FanCountdown>(countdown)))
    return;
  {
    std::lock_guard lock(g_fan_mutex);
    // The comparison protects a newer countdown that may have taken the slot after a cancel.
    if (g_fan_slots[group] == countdown) g_fan_slots[group].reset();
  }
  report(VLT_NO_FAN_TIMER);
}

// --- the handlers ---------------------------------------------------------------------------------

void power_switch_off() {
  SetSharedWord(kPowerSwitchOn, 0);
  SetPowerOffAtShutdown(1);
  report(VLT_POWER_SWITCH_OFF);
  const char* text = WorkerDriverType() == ZARV_DRIVER_BOARD ? "Shutdown initiated from Brantel Module"
                                                             : "The system is shutting down.";
  CountdownResult countdown = ShutdownCountdown(text, 15, kPowerdownFlags);
  // A shutdown under way keeps the power-off flag it needs and is no "cancelled" countdown.
  if (countdown.shutdown_started) return;
  SetPowerOffAtShutdown(0);
  SetSharedWord(kPowerSwitchOn, 1);
  report(VLT_POWER_SWITCH_COUNTDOWN_ENDED);
}

void security_switch() {
  bool on = Worker().event.data1 != 0;
  SetSharedWord(kSecuritySwitch, on ? 1 : 0);
  report(on ? VLT_SECURITY_SWITCH_ON : VLT_SECURITY_SWITCH_OFF);
}

// With data1 = 5 and data2 = 3 the insertion strings are 5 and J3.
void single_bit_memory_error() {
  const ZarvEvent& e = Worker().event;
  report(VLT_SINGLE_BIT_MEMORY_ERROR, {signed_text(e.data1), "J" + signed_text(e.data2)});
}

void power_supply_failure() { supply_failure(VLT_SUPPLY_FAILURE_REDUNDANCY_HOLDS, VLT_SUPPLY_FAILURE_REDUNDANCY_LOST); }

void dc_failure() { supply_failure(VLT_DC_FAILURE_REDUNDANCY_HOLDS, VLT_DC_FAILURE_REDUNDANCY_LOST); }

void ac_failure() {
  WorkerState& w = Worker();
  std::string list = NumberList(w.event.data1, kSupplyBits);
  // Without a UPS there is no supply to wait on, so the powerdown starts at once; with one, the
  // service waits for AC in a thread of its own.
  if (w.ups == 0) {
    report(VLT_AC_FAILURE_NO_UPS, {list});
    ImmediatePowerdown();
    return;
  }
  // Set before the thread starts, so that this 1 cannot overwrite the 0 the thread writes once AC
  // is back.
  SetSharedWord(kWaitingForAc, 1);
  w.waiting_for_ac = true;
  report(VLT_AC_FAILURE_ON_UPS, {list});
  if (!start_thread(AcRestoreThread)) report(VLT_NO_AC_RESTORE_THREAD);
}

void internal_ups_failure() { ups_event(VLT_UPS_FAILURE, VLT_UPS_FAILURE_NO_UPS); }

void ups_voltage_low() { ups_event(VLT_UPS_VOLTAGE_LOW, VLT_UPS_VOLTAGE_LOW_NO_UPS); }

void cmos_battery_too_low() { report(VLT_CMOS_BATTERY_TOO_LOW, {reading_of(6)}); }

void cmos_battery_low() { report(VLT_CMOS_BATTERY_LOW, {reading_of(6)}); }

void fans() {
  DWORD failed = Worker().event.data1;
  std::string list = NumberList(failed, kFanBits);
  // An empty mask means that all fans run again, so the countdowns of all groups are called off.
  if (failed == 0) {
    for (int g = 0; g < kFanGroups; ++g) cancel_fan_slot(g);
    report(VLT_FANS_RUNNING, {list});
    return;
  }
  for (int g = 0; g < kFanGroups; ++g) {
    // Each group is a pair of neighbouring bits, and only a pair that has failed completely
    // counts. 0x0C cancels group 0 and starts a countdown for group 1; 0x06 has one failed fan in
    // each of these groups and starts none.
    if (((failed >> (2 * g)) & 3u) == 3u) {
      start_fan_countdown(g);
      break;  // the groups after a failed one are not examined
    }
    cancel_fan_slot(g);
  }
  report(VLT_FANS_FAILED, {list});
}

void temperature_high() { report(VLT_TEMPERATURE_HIGH, {reading_of(4)}); }

void temperature_too_high() {
  report(VLT_TEMPERATURE_TOO_HIGH, {reading_of(4)});
  ImmediatePowerdown();
}

void memory_error_threshold() { report(VLT_MEMORY_ERROR_THRESHOLD, {signed_text(Worker().event.data1)}); }

void reboot_request() {
  // Cleared before the countdown begins; LegacyShutdownSystem writes 0 again when the reboot
  // itself is carried out.
  if (WorkerDriverType() != ZARV_DRIVER_BOARD) SetPowerOffAtShutdown(0);
  report(VLT_REBOOT_REQUESTED);
  ShutdownCountdown("The Brantel Module\nhas requested to reboot\nthis server.", 15, kRebootFlags);
}

}  // namespace

// The position in the table is the event code: 0 runs power_switch_off and 14 runs reboot_request.
// Moving or inserting a row changes which handler a hardware event reaches.
const std::array<EventTableEntry, kEventCodes>& EventTable() {
  static const std::array<EventTableEntry, kEventCodes> table{{{1, power_switch_off},
                                                               {1, security_switch},
                                                               {1, single_bit_memory_error},
                                                               {1, power_supply_failure},
                                                               {1, dc_failure},
                                                               {1, ac_failure},
                                                               {1, internal_ups_failure},
                                                               {1, ups_voltage_low},
                                                               {1, cmos_battery_too_low},
                                                               {1, cmos_battery_low},
                                                               {1, fans},
                                                               {1, temperature_high},
                                                               {1, temperature_too_high},
                                                               {1, memory_error_threshold},
                                                               {1, reboot_request}}};
  return table;
}

void DispatchEvent() {
  DWORD code = Worker().event.kind;
  // The code comes from the driver, so it is checked before it indexes the table.
  if (code >= kEventCodes) {
    PostLoggerEvent(VLT_UNKNOWN_EVENT_CODE);
    return;
  }
  const EventTableEntry& entry = EventTable()[code];
  switch (entry.kind) {
    case 0:
      return;
    case 1:
    case 3:
    case 4:
      entry.handler();
      return;
    default:
      PostLoggerEvent(VLT_BAD_TABLE_ENTRY);
  }
}

// --- supplies -------------------------------------------------------------------------------------

BOOL RedundancyHolds(DWORD failed) {
  const WorkerState& w = Worker();
  // Counts are subtracted, not masks, and the result stops at 0 when more supplies are reported
  // failed than were present at start.
  int working = std::max(0, supply_count(w.present_mask) - supply_count(failed));
  // Without a working supply, or without knowing what the system needs, nothing holds.
  if (working == 0 || !w.requirements_known) return FALSE;
  // Every rail must be covered. With three supplies of 200 and a rail that needs 300, one failure
  // leaves 400 and holds, two leave 200 and do not. The product is taken in 64 bits so that it
  // cannot wrap.
  for (std::size_t rail = 0; rail < kPowerRails; ++rail)
    if (std::uint64_t{static_cast<unsigned>(working)} * w.requirements.per_supply[rail] < w.requirements.required[rail])
      return FALSE;
  return TRUE;
}

void MaskOffFailedSupplies(DWORD failed) {
  for (DWORD i = 0; i < 5; ++i) {
    if (!(failed & (1u << i))) continue;
    // The supply number is combined with 0x10, so a mask of 0x05 sends 0x10 and then 0x12. The
    // same variable receives the output, so it is built anew for each supply.
    DWORD value = i | 0x10;
    DWORD returned = 0;
    plat::DeviceIoControl(Worker().driver, IOCTL_ZARV_FUNCTION_807, &value, sizeof value, &value, sizeof value,
                          &returned, nullptr);
  }
}

BOOL AcRestored(HANDLE driver) {
  // On a board AC always counts as restored, so a poll there ends at its first check.
  if (WorkerDriverType() == ZARV_DRIVER_BOARD) return TRUE;
  PowerSupplyStatus status{};
  DWORD returned = 0;
  // A failed query counts as AC still out: AcRestoreThread keeps polling, and ups_event goes on to
  // the powerdown.
  if (!plat::DeviceIoControl(driver, IOCTL_ZARV_GET_POWER_SUPPLY_STATUS, &status, sizeof status, &status,
                             sizeof status, &returned, nullptr))
    return FALSE;
  return (status.ac_failure & 0x1F) == 0;
}

// --- start-up and the loop --------------------------------------------------------------------------

void InitWorkerState(HANDLE driver) {
  WorkerState& w = Worker();
  w.driver = driver;
  w.driver_type = ZarvDvrGetId();
  w.requirements_known = false;
  w.requirements = {};
  if (w.driver_type == ZARV_DRIVER_BOARD) {
    // A board gets a fixed state of one supply and no UPS. Its requirements stay unknown, so
    // RedundancyHolds returns FALSE there for any failure.
    w.present_mask = 1;
    w.ups = 0;
  } else {
    PowerSupplyStatus status{};
    if (ZarvDvrGetPowerSupplyStatus(driver, &status)) {
      w.present_mask = status.present;
    } else {
      PostLoggerEvent(VLT_NO_SUPPLY_STATUS);
      // One supply is assumed when the status cannot be read, so a reported failure of any supply
      // leaves none working and redundancy is taken as lost.
      w.present_mask = 1;
    }
    SetSharedWord(kSuppliesPresent, static_cast<DWORD>(supply_count(w.present_mask)));
    if (ZarvDvrGetPowerRequirements(driver, &w.requirements))
      w.requirements_known = true;
    else
      PostLoggerEvent(VLT_NO_POWER_REQUIREMENTS);
    w.ups = ZarvDvrGetUpsStatus(driver);
    SetSharedWord(kUpsStatus, w.ups);
  }
  w.waiting_for_ac = false;
}

void AfterEventWait(BOOL got_event, const ServiceConfig* config, const DeliverySettings& startup) {
  // Runs after failed waits too. An open configuration decides about the beeps and alerts; without
  // one the start-up settings do.
  if (config ? config->BeepEnable() : startup.beep) {
    plat::Beep(440, 100);
    plat::Beep(880, 100);
    plat::Beep(440, 100);
  }
  SetAlertFlags(config ? config->NetAlertEnable() : startup.net_alert,
                config ? config->SnmpTrapEnable() : startup.snmp_trap);
  WorkerState& w = Worker();
  // Failed waits are logged singly until failed_waits reaches kReportedWaitFailures. The next one
  // logs a closing event and sets slowed_down, and from then on a failure only sleeps. A
  // successful wait does not reset the count, so failures need not be consecutive.
  if (got_event) {
    DispatchEvent();
  } else if (w.slowed_down) {
    plat::Sleep(kSlowRetryMilliseconds);
  } else if (w.failed_waits < kReportedWaitFailures) {
    ++w.failed_waits;
    PostLoggerEvent(VLT_EVENT_WAIT_FAILED);
  } else {
    PostLoggerEvent(VLT_EVENT_WAITS_FAILING);
    w.slowed_down = true;
  }
}

DWORD HardwareWorker(void*) {
  HANDLE driver = ZarvDvrOpen();
  if (driver == plat::INVALID_HANDLE_VALUE) {
    PostLoggerEvent(VLT_NO_DRIVER);
    // The thread parks here for good, so the code below can rely on an open driver, while the
    // service itself stays up and still answers its controls.
    plat::Sleep(plat::INFINITE);
  }
  // Handle and type are stored before any companion thread starts; the type also decides whether
  // ErrorLogThread is started at all.
  Worker().driver = driver;
  Worker().driver_type = ZarvDvrGetId();
  if (WorkerDriverType() == ZARV_DRIVER_TESSEL && !start_thread(ErrorLogThread)) PostLoggerEvent(VLT_NO_ERROR_LOG_THREAD);
  if (!start_thread(LegacyRequestServer)) PostLoggerEvent(VLT_NO_PIPE_SERVER);
  if (!plat::SetPriorityClass(plat::GetCurrentProcess(), plat::REALTIME_PRIORITY_CLASS)) PostLoggerEvent(VLT_NO_PRIORITY);
  if (!plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL))
    PostLoggerEvent(VLT_NO_PRIORITY);
  InitWorkerState(driver);
  start_thread(SharedMemThread);
  if (plat::RegisterWindowMessage(kStatusChangeMessage) == 0) PostLoggerEvent(VLT_NO_STATUS_MESSAGE);

  ServiceConfig config(nullptr);
  // A null pointer makes AfterEventWait use the start-up settings. The object lives on this frame,
  // which the loop leaves only by returning.
  const ServiceConfig* open_config = config.status() == 0 ? &config : nullptr;
  DeliverySettings startup = StartupSettings();
  LoadMessageModule();

  PauseGate& gate = WorkerGate();
  for (;;) {
    if (!gate.pass()) return 0;
    Worker().event = {};  // the board back-end fills only the kind
    BOOL got = ZarvDvrGetEvent(driver, &Worker().event);
    // The second check holds an event that came in during a pause until the service is resumed;
    // after a stop the event is dropped.
    if (!gate.pass()) return 0;
    AfterEventWait(got, open_config, startup);
  }
}

// --- companion threads ---------------------------------------------------------------------------

DWORD ErrorLogThread(void*) {
  HANDLE driver = ZarvDvrOpen();
  if (driver == plat::INVALID_HANDLE_VALUE) {
    PostLoggerEvent(VLT_THREAD_NO_DRIVER);
    return 1;
  }
  // The targets are read once, so a later change of the log settings does not reach this thread.
  LogTargets targets = CurrentLogTargets();
  HANDLE sources[2] = {targets.local ? plat::RegisterEventSource(nullptr, kEventSource) : nullptr,
                       targets.remote ? plat::RegisterEventSource(targets.remote_name.c_str(), kEventSource) : nullptr};
  auto record = std::make_unique<SusErrorLogRecord>();
  for (;;) {
    *record = {};
    // The first failed read ends the loop; the event sources and the driver handle are then
    // released.
    if (!ZarvDvrGetSusErrorLog(driver, record.get())) break;
    // The count comes from the driver and is cut to the size of the data buffer, since ReportEvent
    // reads that many bytes from it.
    DWORD bytes = std::min<DWORD>(record->count, kSusErrorLogDataSize);
    for (HANDLE source : sources)
      if (source)
        plat::ReportEvent(source, plat::EVENTLOG_WARNING_TYPE, 0, VLT_ERROR_LOG_ENTRY, nullptr, 0, bytes, nullptr,
                          record->data);
  }
  for (HANDLE source : sources)
    if (source) plat::DeregisterEventSource(source);
  ZarvDvrClose(driver);
  return 0;
}

// Polls through a driver handle of its own, so the worker's handle stays free for its event wait.
DWORD AcRestoreThread(void*) {
  SetSharedWord(kWaitingForAc, 1);
  HANDLE driver = ZarvDvrOpen();
  if (driver == plat::INVALID_HANDLE_VALUE) {
    PostLoggerEvent(VLT_THREAD_NO_DRIVER);
    return 1;
  }
  while (!AcRestored(driver)) plat::Sleep(kAcPollMilliseconds);
  PostLoggerEvent(VLT_AC_RESTORED);
  SetSharedWord(kWaitingForAc, 0);
  ZarvDvrClose(driver);
  return 0;
}

// Bit g is set while group g has a countdown in its slot, so a countdown for group 1 alone gives
// 2.
DWORD FanCountdownGroups() {
  std::lock_guard lock(g_fan_mutex);
  DWORD groups = 0;
  for (int g = 0; g < kFanGroups; ++g)
    if (g_fan_slots[g]) groups |= 1u << g;
  return groups;
}

// The mutex is taken for each group separately, so a fan event handled meanwhile can start a new
// countdown in a group already passed.
void CancelFanCountdowns() {
  for (int g = 0; g < kFanGroups; ++g) cancel_fan_slot(g);
}

}  // namespace legacy
