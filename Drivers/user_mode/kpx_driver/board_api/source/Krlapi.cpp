/*
 * Serves the board API for handles of the management board. Nearly every operation looks its
 * handle up with Board, which also keeps the handle's object alive for the call, and does its work
 * inside Guard, which turns an exception into the operation's failure value. Requests go out
 * through the handle's thread manager, whose SendRequest leaves the board's reply in the message
 * it was given. Events take a longer path: KrlDvrGetEvent waits for a record, KindOf translates
 * it, and Forward queues copies for the other attached processes that read events. That path
 * relies on the attach table and on the process-wide count of reading handles.
 */
#include "Krlapi.h"

#include <atomic>
#include <memory>
#include <vector>

#include "AttachTable.h"
#include "BoardDeviceFile.h"
#include "Exception.h"
#include "Indications.h"
#include "KpxBuilders.h"
#include "KpxMessage.h"
#include "KpxReaders.h"
#include "LifeCycle.h"
#include "MessageQueue.h"
#include "NT_EVENT.h"
#include "NT_SEC.h"
#include "ThreadManager.h"
#include "UpdateSession.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/sync.h"

namespace {

constexpr DWORD kKindReboot = 14;
constexpr int kMessageTimeout = 10000;
constexpr DWORD kRetryPause = 100;  // ms between polls of a board that answered with a failure at once
// The index is both the sensor number KrlGetDvm reads and the metric row of that sensor, so the
// order must not change.
constexpr const char* kSensorNames[2] = {"On Board", "Remote"};
// The index is the metric row of the rail. The names are also the keys by which readings and
// thresholds are found in the board's replies, so spelling matters as much as order.
constexpr const char* kRailNames[kPowerRails] = {"Plus 5 Volts", "Minus 5 Volts", "Plus 12 Volts", "Minus 12 Volts"};

// Handles of this process through which events have been read: while there is one, the process
// is an event reader and receives forwarded copies.
std::atomic<int> g_reading_handles{0};

// A board handle: an entry of the process's handle table, so that a closed or stale handle is
// refused instead of being used. The thread manager lives as long as any call still uses it.
class BoardHandle : public plat::KernelObject {
 public:
  BoardHandle() { manager.SetTimeout(kMessageTimeout, ThreadManager::kReplyWait); }
  ~BoardHandle() override {
    // Only a handle that was counted by MarkReader is taken off the count. With two reading
    // handles the first destructor brings it from 2 to 1 and returns; the second brings it to 0
    // and goes on to withdraw the process.
    if (!reads_events.load() || --g_reading_handles != 0) return;
    // The process reads no events any more: nothing more is forwarded to it, and what was is
    // dropped rather than left for a later reader.
    if (AttachTable* table = Attachment()) {
      // Withdraw first, drop second: in the other order a copy queued between the two steps would
      // stay behind.
      table->SetReader(false);
      manager.DropEventsFor(table->Token());
    }
  }

  // Counts a handle once, however many events it reads: exchange returns the earlier flag, so
  // later calls leave at once.
  void MarkReader() {
    if (reads_events.exchange(true)) return;
    // The old value 0 marks the first reading handle of the process; only that one sets the flag
    // in the table.
    if (g_reading_handles++ == 0)
      if (AttachTable* table = Attachment()) table->SetReader(true);
  }

  ThreadManager manager{kMessageTimeout, ThreadManager::kWriterFile};
  // KrlToConsole blocks on this queue, and KrlWakeToConsole puts a message into it to end that
  // wait.
  WaitableQueue misc_pipe{kMiscPipeName, kMiscPipeCapacity};

 private:
  std::atomic<bool> reads_events{false};
};

// The returned pointer shares ownership, so a KrlDvrClose on another thread cannot destroy the
// object while a call still uses it. Null stands for every refusal: an invalid or null handle, an
// uninitialised library, or a handle that is no board handle.
std::shared_ptr<BoardHandle> Board(HANDLE handle) {
  if (handle == plat::INVALID_HANDLE_VALUE || handle == nullptr || !LibraryInitialised()) return nullptr;
  // The lookup also serves as a plain test on handles of other back-ends, so its own error must
  // not replace the one the caller may still want to read.
  DWORD saved = plat::GetLastError();
  auto board = plat::handle_get<BoardHandle>(handle);
  plat::SetLastError(saved);
  return board;
}

// The failure lines of the operations: a "quiet" operation passes over the library's own
// exceptions without a line.
template <class Body, class Result>
Result Guard(const char* line, bool quiet, Result failure, Body&& body) {
  try {
    return body();
  } catch (const Exception&) {
    if (!quiet) DebugPrint("%s", line);
  } catch (...) {
    // Has to stay the first step of the catch-all: a forced unwind, such as a thread cancellation
    // under glibc, must travel on and may not end as a return value.
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("%s", line);
  }
  return failure;
}

// What one event record means for the caller; kKindNoEvent to keep waiting.
DWORD KindOf(BoardHandle& board, const KpxMessage& record, bool* forwarded) {
  DWORD kind = kKindNoEvent;  // fresh for each record: a reason code of 0 leaves it so
  *forwarded = false;
  switch (record.GetId()) {
    case KpxMsg::Indication: {
      KpxMessage indication = KpxMakeIndicationCopy(record);
      GetReasonCode(indication, &kind);
      // Acknowledged whatever kind came out, even kKindNoEvent. The forwarded case below sends no
      // acknowledgement, as the process that took the original record has done so.
      KpxMessage ack(KpxMsg::IndicationAck);
      board.manager.SendRequest(ack);
      break;
    }
    case KpxMsg::RebootRequest:
      kind = kKindReboot;
      ReportIndication(KpxMsg::RebootRequest, 1);
      break;
    // Known records that mean nothing to the caller; listed so that they are skipped without the
    // unknown-event line.
    case KpxMsg::BeginUpdate:
    case KpxMsg::UpdateEnd:
      break;
    case KpxMsg::ForwardedEvent: {
      *forwarded = true;
      // The wrapped record is translated like a direct one. Any other id inside leaves the kind at
      // kKindNoEvent, and the caller keeps waiting.
      KpxMessage inner = KpxUnwrapForwarded(KpxConvert<KpxMsg::ForwardedEvent>(record));
      if (inner.GetId() == KpxMsg::Indication) {
        KpxMessage indication = KpxMakeIndicationCopy(inner);
        GetReasonCode(indication, &kind);
      } else if (inner.GetId() == KpxMsg::RebootRequest) {
        // No report here: the process that received the original request has already made it.
        kind = kKindReboot;
      }
      break;
    }
    default:
      DebugPrint("Krlapi::Unknown Event [0x%x]\n", record.GetId());
      break;
  }
  return kind;
}

// The other attached processes that read events; the copies left for readers whose process
// ended are dropped on the way, so they cannot fill the queue.
std::vector<DWORD> LiveReaders(BoardHandle& board, AttachTable& table) {
  std::vector<DWORD> gone;
  std::vector<DWORD> readers = table.OtherReaders(&gone);
  for (DWORD dead : gone) board.manager.DropEventsFor(dead);
  return readers;
}

// One copy of a board event for each other attached process that reads events. A copy that
// cannot be queued is reported; the event itself still goes to this caller.
void Forward(BoardHandle& board, const KpxMessage& record) {
  AttachTable* table = Attachment();
  if (table == nullptr) return;
  std::vector<DWORD> readers = LiveReaders(board, *table);
  if (readers.empty()) return;
  // Wrapped once and queued once per reader, each copy addressed by that reader's token.
  KpxMessage copy = KpxWrapForwarded(record);
  for (DWORD reader : readers) {
    // The copy is queued before the reader is notified, so that a reader that wakes finds it
    // there.
    if (board.manager.PutEventFor(copy, reader)) {
      table->Notify(reader);
    } else {
      DebugPrint("KrlDvrGetEvent::Error forwarding an event to [%u]\n", reader);
    }
  }
}

// Polls the board with the on-board temperature until it answers or `limit` ms have passed
// since `started`.
bool AwaitBoard(HANDLE handle, DWORD started, DWORD limit) {
  for (;;) {
    DWORD value = 0;
    // A failed poll leaves no line for the library's own exceptions, as KrlGetDvm is quiet. The
    // limit is tested only after a failure, so there is at least one poll, and the wait can
    // overrun the limit by the length of the last one.
    if (KrlGetDvm(handle, DVM_ON_BOARD_TEMPERATURE, &value)) return true;
    // Unsigned subtraction stays right when the tick count wraps: started 0xFFFFFF00 and now
    // 0x00000100 give 0x200, or 512 ms.
    if (plat::GetTickCount() - started > limit) return false;
    plat::Sleep(kRetryPause);
  }
}

}  // namespace

// One set of limits for the process, returned by reference: a change made through it holds for
// later updates and resets.
KrlWaits& KrlWaitLimits() {
  static KrlWaits waits;
  return waits;
}

bool KrlIsBoardHandle(HANDLE handle) { return Board(handle) != nullptr; }

HANDLE KrlDvrOpen() {
  if (!LibraryInitialised()) return plat::INVALID_HANDLE_VALUE;
  return Guard("KrlDvrOpen::Returning Invalid handle\n", false, plat::INVALID_HANDLE_VALUE, [] {
    HANDLE handle = plat::handle_insert(std::make_shared<BoardHandle>());
    // A null handle becomes INVALID_HANDLE_VALUE, the one failure value ZarvDvrOpen tests for.
    return handle != nullptr ? handle : plat::INVALID_HANDLE_VALUE;
  });
}

BOOL KrlDvrClose(HANDLE handle) {
  // The reference taken for this test ends with the condition, so it does not keep the object
  // alive past CloseHandle.
  if (!Board(handle)) return 0;
  // The thread manager goes with the last call that still uses it.
  return plat::CloseHandle(handle) ? 1 : 0;
}

// Blocks until a record yields a kind for the caller. Only `kind` of the event is written, and
// only on success.
BOOL KrlDvrGetEvent(HANDLE handle, ZarvEvent* event) {
  auto board = Board(handle);
  if (!board || event == nullptr) return FALSE;
  return Guard("KrlDvrGetEvent::Exception encountered\n", false, FALSE, [&] {
    // Comes before the wait, so that other processes already address copies to this one while it
    // waits.
    board->MarkReader();
    AttachTable* table = Attachment();
    DWORD me = table != nullptr ? table->Token() : 0;
    HANDLE own = table != nullptr ? table->OwnEvent() : nullptr;
    // Called for its side effect alone: copies left for ended processes are cleared before this
    // call settles down to wait.
    if (table != nullptr) LiveReaders(*board, *table);
    KpxMessage record;
    DWORD kind = kKindNoEvent;
    bool forwarded = false;
    while (kind == kKindNoEvent) {
      if (!board->manager.GetEventFor(me, own, record)) throw Exception();
      kind = KindOf(*board, record, &forwarded);
    }
    // A copy is never forwarded again; otherwise two reading processes would pass the same event
    // back and forth without end.
    if (!forwarded) Forward(*board, record);
    event->kind = kind;
    return TRUE;
  });
}

void KrlWakeToConsole(HANDLE handle) {
  auto board = Board(handle);
  if (!board) return;
  // Guard needs a result to hand back, so the body returns a 0 that nobody reads.
  Guard("KrlWakeToConsole::Error sending Message\n", false, 0, [&] {
    if (!board->misc_pipe.PutAndSignal(KpxMessage(KpxMsg::WakeConsole))) throw Exception();
    return 0;
  });
}

BOOL KrlToConsole(HANDLE handle, KpxMessage* message) {
  auto board = Board(handle);
  if (!board || message == nullptr) return FALSE;
  return Guard("KrlToConsole::User Exception\n", true, FALSE, [&] {
    board->misc_pipe.BlockingGet(*message);
    // A wake-up message ends the wait too, but gives FALSE; the caller's message then holds that
    // wake-up record.
    return message->GetId() == KpxMsg::ConsoleFromBoard ? TRUE : FALSE;
  });
}

BOOL KrlFromConsole(HANDLE handle, const KpxMessage* message) {
  auto board = Board(handle);
  if (!board || message == nullptr) return FALSE;
  return Guard("KrlFromConsole::Error sending Message\n", true, FALSE, [&] {
    // SendRequest writes into its argument, while the caller's message is const, so a copy is sent
    // and its reply is dropped.
    KpxMessage record = *message;
    board->manager.SendRequest(record);
    return TRUE;
  });
}

// The channel is resolved before anything is sent, so an unknown one costs no board traffic.
// Afterwards either `rail` or `sensor` is set, never both: DVM_MINUS_12 gives rail "Minus 12
// Volts" with sensor -1 and leads to a voltage request.
BOOL KrlGetDvm(HANDLE handle, DWORD channel, DWORD* value) {
  auto board = Board(handle);
  if (!board || value == nullptr) return FALSE;
  const char* rail = nullptr;
  int sensor = -1;
  switch (channel) {
    case DVM_PLUS_5: case DVM_PLUS_5_SECOND: rail = kRailNames[0]; break;
    case DVM_MINUS_5: rail = kRailNames[1]; break;
    case DVM_PLUS_12: rail = kRailNames[2]; break;
    case DVM_MINUS_12: rail = kRailNames[3]; break;
    case DVM_ON_BOARD_TEMPERATURE: sensor = 0; break;
    case DVM_REMOTE_TEMPERATURE: sensor = 1; break;
    // Answered with 0 on the spot, without asking the board.
    case DVM_CHANNEL_1: *value = 0; return TRUE;
    default: return FALSE;
  }
  return Guard("KrlGetDvm::Error reading a channel\n", true, FALSE, [&] {
    if (rail != nullptr) {
      KpxMessage request(KpxMsg::ReadVoltages);
      board->manager.SendRequest(request);
      *value = static_cast<DWORD>(KpxReadVoltage(request, rail));
    } else {
      KpxMessage request(KpxMsg::ReadTemperatures);
      board->manager.SendRequest(request);
      *value = static_cast<DWORD>(KpxReadTemperature(KpxConvert<KpxMsg::TemperatureReadings>(request), sensor));
    }
    return TRUE;
  });
}

// A fixed answer for any valid board handle; no request is sent.
BOOL KrlGetPowerSupplyStatus(HANDLE handle, PowerSupplyStatus* status) {
  if (!Board(handle) || status == nullptr) return FALSE;
  *status = PowerSupplyStatus{1, 0, 0, 0, 0};  // one supply, present, no AC failure
  return TRUE;
}

// Serves ZarvModifyUser as well as ZarvAddUser: both send the same message.
BOOL KrlAddUser(HANDLE handle, const char* user, const char* description, const char* password) {
  auto board = Board(handle);
  if (!board) return FALSE;
  return Guard("KrlAddUser::User Exception\n", false, FALSE, [&] {
    KpxMessage request = KpxMakeUser(user, description, password);
    board->manager.SendRequest(request);
    return TRUE;
  });
}

BOOL KrlDelUser(HANDLE handle, const char* user) {
  auto board = Board(handle);
  if (!board) return FALSE;
  return Guard("KrlDelUser::User Exception\n", false, FALSE, [&] {
    KpxMessage request = KpxMakeDeleteUser(user);
    board->manager.SendRequest(request);
    return TRUE;
  });
}

BOOL KrlAgentAlert(HANDLE handle, const BYTE* data, int n, int code) {
  auto board = Board(handle);
  if (!board) return FALSE;
  return Guard("KrlAgentAlert::File Exception\n", false, FALSE, [&] {
    // The line shows the low 16 bits only, so a code of -1 prints as 65535; the message below is
    // built from the full value.
    DebugPrint("KRLAPI::Code = %d\n", code & 0xFFFF);
    KpxMessage request = KpxMakeAgentAlert(code, data, n);
    board->manager.SendRequest(request);
    return TRUE;
  });
}

BOOL KrlSetTemperatureMetric(HANDLE handle, const MetricRecord* metric) {
  auto board = Board(handle);
  if (!board || metric == nullptr) return FALSE;
  return Guard("KrlSetTemperatureMetric::File Exception\n", false, FALSE, [&] {
    KpxMessage request = KpxMakeList(KpxMsg::SetTemperatureThresholds);
    // Row 0 is sent even with a Low of 0, so the list holds one or two entries and goes out as a
    // single request.
    for (std::size_t row = 0; row < 2; ++row) {
      // The remote sensor is sent only when it has a Low threshold.
      if (row == 1 && metric->at(1, METRIC_LOW) == 0.0f) break;
      KpxAppendTemperatureThreshold(request, kSensorNames[row], metric->at(row, METRIC_LOW), metric->at(row, METRIC_HIGH),
                                    metric->at(row, METRIC_PANIC), metric->at(row, METRIC_RISING),
                                    metric->at(row, METRIC_START));
    }
    board->manager.SendRequest(request);
    return TRUE;
  });
}

// Each sensor's thresholds go into its own row: entry 0 ("On Board") into row 0, entry 1
// ("Remote") into row 1, as KrlSetTemperatureMetric lays them out. An entry the reply lacks
// leaves its row as it was.
BOOL KrlGetTemperatureMetric(HANDLE handle, MetricRecord* metric) {
  auto board = Board(handle);
  if (!board || metric == nullptr) return FALSE;
  return Guard("KrlGetTemperatureMetric::File Exception\n", false, FALSE, [&] {
    KpxMessage request(KpxMsg::ReadTemperatureThresholds);
    board->manager.SendRequest(request);
    for (std::size_t row = 0; row < 2; ++row) {
      // What the reader leaves in this buffer is not looked at: an entry's position in the reply,
      // not its text, decides its row.
      char scratch[64];
      // Read into locals first, so a row of the caller's record changes only once its entry has
      // been read.
      float low, high, panic, rising, start;
      if (!KpxReadTemperatureThreshold(request, static_cast<int>(row), scratch, sizeof scratch, &low, &high, &panic,
                                       &rising, &start))
        break;
      metric->at(row, METRIC_LOW) = low;
      metric->at(row, METRIC_HIGH) = high;
      metric->at(row, METRIC_PANIC) = panic;
      metric->at(row, METRIC_RISING) = rising;
      metric->at(row, METRIC_START) = start;
    }
    // TRUE says that the request went through, not that both rows were filled; a caller that must
    // tell the difference has to preset the record.
    return TRUE;
  });
}

BOOL KrlSetVoltageMetric(HANDLE handle, const MetricRecord* metric) {
  auto board = Board(handle);
  if (!board || metric == nullptr) return FALSE;
  return Guard("KrlSetVoltageMetric::File Exception\n", false, FALSE, [&] {
    KpxMessage request = KpxMakeList(KpxMsg::SetVoltageThresholds);
    // All four rails are sent each time, each with its Low and High only.
    for (std::size_t rail = 0; rail < kPowerRails; ++rail)
      KpxAppendVoltageThreshold(request, kRailNames[rail], metric->at(rail, METRIC_LOW), metric->at(rail, METRIC_HIGH));
    board->manager.SendRequest(request);
    return TRUE;
  });
}

BOOL KrlGetVoltageMetric(HANDLE handle, MetricRecord* metric) {
  auto board = Board(handle);
  if (!board || metric == nullptr) return FALSE;
  return Guard("KrlGetVoltageMetric::File Exception\n", false, FALSE, [&] {
    KpxMessage request(KpxMsg::ReadVoltageThresholds);
    board->manager.SendRequest(request);
    const KpxMessage& reply = KpxConvert<KpxMsg::VoltageThresholds>(request);
    for (std::size_t rail = 0; rail < kPowerRails; ++rail) {
      float low = 0, high = 0;
      // Entries are looked up by name here, so a missing rail is passed over and the later ones
      // are still read. The temperature counterpart goes by position and stops at the first gap.
      if (!KpxReadVoltageThresholds(reply, kRailNames[rail], &low, &high)) continue;
      metric->at(rail, METRIC_LOW) = low;
      metric->at(rail, METRIC_HIGH) = high;
    }
    return TRUE;
  });
}

BOOL KrlAddStatusItem(HANDLE handle, int item, int kind, const char* name, int value_length, const void* value) {
  auto board = Board(handle);
  if (!board) return FALSE;
  return Guard("KrlAddStatusItem::File Exception\n", false, FALSE, [&] {
    KpxMessage request = KpxMakeList(KpxMsg::AddStatusItem);
    KpxAppendStatusItem(request, item, kind, name, value_length, value);  // kind above 4: no item
    board->manager.SendRequest(request);
    return TRUE;
  });
}

// The request does not name the item: the board's whole list is fetched and the wanted item is
// picked out of the reply.
BOOL KrlGetStatusItem(HANDLE handle, int item, WORD* kind, char* name, int name_size, void* value, int value_size) {
  auto board = Board(handle);
  if (!board) return FALSE;
  return Guard("KrlGetStatusItem::Error Getting a status Item\n", true, FALSE, [&] {
    KpxMessage request(KpxMsg::ReadStatusItems);
    board->manager.SendRequest(request);
    const KpxMessage& reply = KpxConvert<KpxMsg::StatusItems>(request);
    return KpxReadStatusItem(reply, item, kind, name, name_size, value, value_size);
  });
}

BOOL KrlDelStatusItem(HANDLE handle, const WORD* items, int n) {
  auto board = Board(handle);
  if (!board) return FALSE;
  // Not run through Guard, which writes a line for foreign exceptions even when quiet; here every
  // failure is silent.
  try {
    KpxMessage request = KpxMakeDeleteStatusItems(items, n);
    board->manager.SendRequest(request);
    return TRUE;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    return FALSE;
  }
}

BOOL KrlBeginUpdate(HANDLE handle, int which) {
  auto board = Board(handle);
  if (!board || (which != 0 && which != 1)) return FALSE;
  return Guard("KrlBeginUpdate::Exception\n", true, FALSE, [&] {
    NT_SEC sec;
    // The event and the cleared result must both be in place before the request goes out.
    // Otherwise a session that ends quickly could signal unnoticed, or the outcome of an earlier
    // one could be read as this one's.
    NT_EVENT ended(UpdateSession::kWaitEvent, FALSE, FALSE, sec.GetAttributes());
    UpdateResult result;
    result.Clear();
    KpxMessage request = KpxMakeBeginUpdate(static_cast<WORD>(which));
    board->manager.SendRequest(request);
    ended.Wait(KrlWaitLimits().update_session);
    // The session's own outcome: a download that failed, or no session that ended in time, is
    // no update.
    int outcome = result.Read();
    if (outcome != KpxMsg::UpdateBios && outcome != KpxMsg::UpdateApplication) {
      DebugPrint("KrlApi::KrlBeginUpdate:Update failed [%d]\n", outcome);
      return FALSE;
    }
    // The session's success is not enough: TRUE also needs the board to answer again. The limit
    // counts from here, so the time the session took is not charged to it.
    if (!AwaitBoard(handle, plat::GetTickCount(), KrlWaitLimits().board_back)) {
      DebugPrint("KrlApi::KrlBeginUpdate:Timed out\n");
      return FALSE;
    }
    return TRUE;
  });
}

void KrlReset(HANDLE handle) {
  auto board = Board(handle);
  if (!board) return;
  Guard("KrlReset::Exception\n", true, 0, [&] {
    DrvInfo info;
    // Opens the device directly instead of going through the thread manager, which AwaitBoard then
    // uses for its polls.
    BoardDeviceFile device(info.GetDriverName(), 0, -1);
    // Taken before the reset, so the time the reset itself takes counts towards the limit.
    DWORD started = plat::GetTickCount();
    DebugPrint("KrlResetting BVX\n");
    device.Reset();
    // The result is not used, since the operation reports nothing; the call only holds the caller
    // back until the board answers or the limit passes.
    AwaitBoard(handle, started, KrlWaitLimits().board_back);
    device.Close();
    return 0;
  });
}

// Queues the same set-up message that the first attached process puts at attach, and returns
// without waiting for the work to be done.
void KrlReinitialize(HANDLE handle) {
  auto board = Board(handle);
  if (!board) return;
  Guard("KrlReset::Exception\n", true, 0, [&] {
    KpxMessage request(KpxMsg::Reinitialize);
    if (!board->manager.PUT(MSGMAN::kMiscQueue, request)) throw Exception();
    return 0;
  });
}

void KrlSetRebootStatus(HANDLE handle, int flag) {
  auto board = Board(handle);
  if (!board) return;
  // Every failure ends here without a line or a result, so the caller cannot tell whether the
  // status was changed.
  try {
    if (flag != 0) {
      // Setting takes two requests in this order: if the first throws, the host state is not sent.
      // Clearing needs only one.
      KpxMessage set(KpxMsg::SetRebootStatus);
      board->manager.SendRequest(set);
      KpxMessage state = KpxMakeHostState(KpxHostState::RebootStatusSet);
      board->manager.SendRequest(state);
    } else {
      KpxMessage clear = KpxMakeClearRebootStatus();
      board->manager.SendRequest(clear);
    }
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
}
