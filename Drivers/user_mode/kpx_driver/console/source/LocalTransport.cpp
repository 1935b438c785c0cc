// dllocal: the console's local transport over the board API.
#include "LocalTransport.h"

#include <condition_variable>
#include <cstring>

#include "KpxMessage.h"
#include "MessageQueue.h"
#include "Krlapi.h"
#include "ZarvApi.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/sync.h"

namespace {

constexpr const char* kUnit = "dllocal";

// The process's one local session at a time. Made on first use and never destroyed.
struct LocalTurn {
  std::mutex mutex;
  std::condition_variable free;
  bool taken = false;
};
// The static is built once even when first calls race, and since it is never deleted, a transport
// destroyed late at process exit can still give its turn back.
LocalTurn& local_turn() {
  static auto* turn = new LocalTurn;
  return *turn;
}

bool TakeTurn(DWORD milliseconds) {
  LocalTurn& turn = local_turn();
  std::unique_lock hold(turn.mutex);
  if (!turn.free.wait_until(hold, plat::clock::deadline(milliseconds), [&] { return !turn.taken; })) return false;
  turn.taken = true;
  return true;
}

void GiveTurn() {
  LocalTurn& turn = local_turn();
  {
    std::lock_guard hold(turn.mutex);
    turn.taken = false;
  }
  turn.free.notify_one();
}

// Records an earlier session left in the misc pipe: its board messages 60 would be taken for
// this session's and its wake records would end this session's reader.
void PurgeMiscPipe() {
  try {
    WaitableQueue pipe(kMiscPipeName, kMiscPipeCapacity);
    KpxMessage stale;
    int purged = 0;
    while (purged < kMiscPipeCapacity && pipe.Get(stale)) ++purged;
    if (purged) DebugPrint("Local: %d stale records purged from the misc pipe.\n", purged);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("Local: the misc pipe cannot be opened to purge it.\n");
  }
}

}  // namespace

LocalTransport::~LocalTransport() {
  if (connected_) CloseConnection();
}

BOOL LocalTransport::WaitForConnection(const char*, HANDLE) { return FALSE; }

BOOL LocalTransport::Connect(const char*, const char*) {
  // connected_ stays true when the link ends by itself, so CloseConnection must run before the
  // object can connect again.
  if (connected_ || board_) return FALSE;
  if (!TakeTurn(kSessionWait)) {
    DebugPrint("Local: another local console session of this process is still open.\n");
    plat::SetLastError(plat::ERROR_BUSY);
    return FALSE;
  }
  has_turn_ = true;
  board_ = ZarvDvrOpen();
  if (board_ == plat::INVALID_HANDLE_VALUE) {
    // The error is saved before the trace and Release can change it; board_ is cleared so Release
    // does not close an invalid handle.
    DWORD error = plat::GetLastError();
    board_ = nullptr;
    DebugPrint("Local: ZarvDvrOpen returns false.\n");
    Release();
    plat::SetLastError(error);
    return FALSE;
  }
  if (ZarvDvrGetId() != ZARV_DRIVER_BOARD) {
    DWORD error = plat::GetLastError();
    DebugPrint("Local: ZarvDvrGetId returns this is not a krelle..\n");
    Release();
    plat::SetLastError(error);
    return FALSE;
  }
  auto fail = [&](const char* what) {
    DWORD error = plat::GetLastError();
    DebugPrint("Error cannot create %s object, Error = 0x%x\n", what, error);
    Release();
    plat::SetLastError(error);
    return FALSE;
  };
  if (!(close_event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr))) return fail("Comm Event");
  if (!(read_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr))) return fail("Input Que Event");
  if (!(write_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr))) return fail("Output Que Event");

  // Purged before the read thread exists, so the two never compete for the pipe's records.
  PurgeMiscPipe();
  // Set before the threads start, since WriteLoop leaves at once when it finds the link not open.
  open_ = true;
  read_thread_ = plat::CreateThread(nullptr, 0, &LocalTransport::ReadThread, this, 0, &read_thread_id_);
  if (read_thread_)
    write_thread_ = plat::CreateThread(nullptr, 0, &LocalTransport::WriteThread, this, 0, &write_thread_id_);
  if (!read_thread_ || !write_thread_) {
    DWORD error = plat::GetLastError();
    DebugPrint("Local: cannot start the transport's threads, Error = 0x%x\n", error);
    // CloseConnection returns early unless connected_ is set; with it set, the call joins
    // whichever thread did start and releases the board and the turn.
    connected_ = true;
    CloseConnection();
    plat::SetLastError(error);
    return FALSE;
  }
  connected_ = true;
  plat::Sleep(kSettleTime);
  // Clears a signal raised while settling, so it does not satisfy the first wait in Attention.
  // Packets already queued stay queued.
  plat::ResetEvent(read_event_);
  Attention();
  return TRUE;  // also when no attention was answered: the login then times out
}

// Up to three attentions, each straight to the board, until the board answers with a packet;
// the read event is set again for the protocol thread then.
void LocalTransport::Attention() {
  KpxMessage attention(KpxMsg::ConsoleToBoard);
  attention.SetLength(1);
  *attention.Payload(0) = KRELLE_ATTENTION;
  for (int i = 0; i < kAttentions; ++i) {
    if (!ZarvFromConsole(board_, &attention)) return;
    // The wait consumes the auto-reset event, hence the SetEvent after it. EndLink sets the same
    // event and so ends the wait too. Unanswered, three rounds of 2000 ms take 6 seconds.
    if (plat::WaitForSingleObject(read_event_, kAttentionWait) == plat::WAIT_OBJECT_0) {
      plat::SetEvent(read_event_);
      return;
    }
  }
  DebugPrint("Local: the board did not answer %d attentions.\n", kAttentions);
}

// The close event goes first so both loops can see it. The threads are joined while board_ is
// still open, because they and the wake call use it, and only then are the queues freed and the
// handles released.
BOOL LocalTransport::CloseConnection() {
  DebugPrint("LocalTransport: CloseConnection.. freeing the buffer list.\n");
  if (!connected_) return TRUE;
  connected_ = false;
  plat::SetEvent(close_event_);
  // The write thread waits on the close event itself and needs no wake record. While the link is
  // open, packets already queued still go to the board before it reaches that wait.
  Join(write_thread_, false);
  Join(read_thread_, true);
  {
    std::lock_guard hold(lock_);
    PacketBufferPool::FreeChain(&read_queue_.head);
    PacketBufferPool::FreeChain(&write_queue_.head);
    read_queue_.tail = write_queue_.tail = nullptr;
    open_ = false;
  }
  plat::SetEvent(read_event_);  // a protocol thread waiting on it finds ReadPacket failing
  Release();
  return TRUE;
}

void LocalTransport::Join(HANDLE& thread, bool wake) {
  if (!thread) return;
  bool ended = false;
  for (int i = 0; i < kWakes && !ended; ++i) {
    // Another process's reader may take the wake record; a thread that has not ended after a
    // while is woken again.
    if (wake) KrlWakeToConsole(board_);
    ended = plat::WaitForSingleObject(thread, kJoinWait) == plat::WAIT_OBJECT_0;
  }
  if (!ended) {
    DebugPrint("LocalTransport: a transport thread did not end; it is stopped.\n");
    plat::TerminateThread(thread, 1);
    plat::WaitForSingleObject(thread, kJoinWait);
  }
  plat::CloseHandle(thread);
  thread = nullptr;
}

// Each member is cleared as it is released, so a repeated call does nothing. The turn goes back
// last, when this session no longer holds the board.
void LocalTransport::Release() {
  if (close_event_) plat::CloseHandle(close_event_);
  close_event_ = nullptr;
  if (board_) ZarvDvrClose(board_);
  board_ = nullptr;
  if (has_turn_) GiveTurn();
  has_turn_ = false;
}

// TRUE hands the packet to the queue; on FALSE it stays with the caller. The length limit keeps
// WriteLoop's copy within one message: 1000 bytes pass, 1001 are refused.
BOOL LocalTransport::WritePacket(PacketBuffer* packet) {
  if (!packet) return FALSE;
  {
    std::lock_guard hold(lock_);
    if (!open_) return FALSE;
    if (packet->Length() > kMaxPacket) {
      DebugPrint("LocalTransport: a packet of %u bytes does not fit one board message of %u bytes; refused\n",
                 static_cast<unsigned>(packet->Length()), static_cast<unsigned>(kMaxPacket));
      return FALSE;
    }
    write_queue_.push(packet);
  }
  plat::SetEvent(write_event_);
  return TRUE;
}

// TRUE with a null packet means nothing has arrived yet; FALSE means the link is closed, and
// packets still queued are then no longer handed out.
BOOL LocalTransport::ReadPacket(PacketBuffer** packet) {
  std::lock_guard hold(lock_);
  if (packet) *packet = nullptr;
  if (!open_) return FALSE;
  if (packet) *packet = read_queue_.pop();
  return TRUE;
}

bool LocalTransport::Closing() const { return plat::WaitForSingleObject(close_event_, 0) == plat::WAIT_OBJECT_0; }

// connected_ is left alone, so CloseConnection still has to join the threads. The flag is cleared
// before the event is set, so the woken thread finds ReadPacket failing.
void LocalTransport::EndLink() {
  {
    std::lock_guard hold(lock_);
    open_ = false;
  }
  plat::SetEvent(read_event_);
}

DWORD LocalTransport::ReadThread(void* transport) {
  static_cast<LocalTransport*>(transport)->ReadLoop();
  return 0;
}

DWORD LocalTransport::WriteThread(void* transport) {
  static_cast<LocalTransport*>(transport)->WriteLoop();
  return 0;
}

void LocalTransport::ReadLoop() {
  KpxMessage record;
  for (;;) {
    record.SetId(0);  // a failed take leaves no id of an earlier record behind
    BOOL packet = ZarvToConsole(board_, &record);
    // Checked before the result, because what ended the take may be the wake record sent by Join;
    // anything taken during closing is dropped.
    if (Closing()) break;
    if (!packet) {
      if (record.GetId() == KpxMsg::WakeConsole) {
        DebugPrint("DLLOCAL: a wake record of another session passed over\n");
        continue;
      }
      EndLink();
      break;
    }
    const WORD length = record.GetLength();
    if (length < kConsoleAckLength || length > kKpxPayloadSize) {
      DebugPrint("DLLOCAL: board message 60 with %u payload bytes (at most %u) dropped\n", static_cast<unsigned>(length),
                 static_cast<unsigned>(kKpxPayloadSize));
      continue;
    }
    PacketBuffer* buffer = PacketBufferPool::Allocate();
    if (!buffer) continue;  // lost like a packet on the line: the board sends it again
    buffer->Append(record.Payload(0), length);
    {
      std::lock_guard hold(lock_);
      // The write thread may have ended the link while this one was blocked in ZarvToConsole; the
      // buffer is not queued yet, so it is freed here.
      if (!open_) {
        PacketBufferPool::Free(buffer, kUnit, __LINE__);
        break;
      }
      read_queue_.push(buffer);
    }
    plat::SetEvent(read_event_);
  }
  DebugPrint("DLLOCAL: Read Local Thread Exiting\n");
}

void LocalTransport::WriteLoop() {
  KpxMessage message(KpxMsg::ConsoleToBoard);
  for (;;) {
    PacketBuffer* packet = nullptr;
    {
      std::lock_guard hold(lock_);
      if (!open_) break;
      packet = write_queue_.pop();
      if (packet) {
        // The bytes are copied and the packet freed before the board call, which then runs without
        // the lock. A packet without AutoFree is not freed here.
        message.SetLength(static_cast<WORD>(packet->Length()));
        std::memcpy(message.Payload(0), packet->ReadPosition(), packet->Length());
        if (packet->AutoFree()) PacketBufferPool::Free(packet, kUnit, __LINE__);
      }
    }
    if (!packet) {
      HANDLE events[2] = {write_event_, close_event_};
      DWORD woke = plat::WaitForMultipleObjects(2, events, FALSE, plat::INFINITE);
      // Several WritePacket calls can leave just one signal, so the loop pops until the queue is
      // empty before waiting again. With both events set the lower index wins.
      if (woke == plat::WAIT_OBJECT_0) continue;
      if (woke == plat::WAIT_OBJECT_0 + 1) DebugPrint("Write thread, connection closing down....");
      EndLink();
      break;
    }
    if (!ZarvFromConsole(board_, &message)) {
      EndLink();
      break;
    }
  }
  DebugPrint("DLLOCAL: Write Local Thread Exiting\n");
}
