#include "ThreadManager.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "BoardDeviceFile.h"
#include "MessageQueue.h"
#include "NT_EVENT.h"
#include "NT_MUTAN.h"
#include "NT_THRED.h"
#include "UpdateSession.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/sync.h"

namespace {

// What the board threads of this process share. It lives as long as the process, so the threads
// never depend on a thread manager that another thread may delete.
struct BoardProcess {
  std::mutex mutex;  // count, threads, pipe
  std::mutex name_mutex;  // device_name (read by starting threads, which never take `mutex`)
  int count = 0;
  std::unique_ptr<WaitableQueue> misc_pipe;
  std::unique_ptr<NT_THRED> writer_thread, reader_thread;
  BoardDeviceFile writer, reader;
  std::atomic<int> writer_timeout{-1}, reader_timeout{-1};
  std::atomic<bool> updating{false};  // the reader runs an update session: the writer holds back
  UpdateSession update;
  std::string device_name = "\\\\.\\KPX";
  std::atomic<int (*)()> attached{nullptr};
};

BoardProcess& Board() {
  static BoardProcess* board = new BoardProcess;  // never destroyed under running threads
  return *board;
}

std::string DeviceName() {
  std::lock_guard lock(Board().name_mutex);
  return Board().device_name;
}

int Attached() {
  auto count = Board().attached.load();
  return count ? count() : 0;
}

KpxMessage Bare(WORD id) { return KpxMessage(id); }

// Waits for the role; a previous owner that ended holding it hands it over all the same.
void TakeRole(NT_MUTAN& role) { role.Wait(plat::INFINITE); }

constexpr DWORD kThreadEndWait = 5000;  // ms: threads end at their next blocking point

}  // namespace

ThreadManager::ThreadManager(int timeout, int kind) {
  SetTimeout(timeout, kind);
  BoardProcess& board = Board();
  std::lock_guard lock(board.mutex);
  if (board.count++ != 0) return;
  try {
    board.updating = false;
    board.misc_pipe = std::make_unique<WaitableQueue>(kMiscPipeName, kMiscPipeCapacity);
    board.reader_thread = std::make_unique<NT_THRED>(&ReadThread, nullptr, 0, 0, nullptr);
    board.writer_thread = std::make_unique<NT_THRED>(&WriteThread, nullptr, 0, 0, nullptr);
    plat::Sleep(0);
  } catch (const Exception&) {
    DebugPrint("ThreadManager::Error Creating a Thread manager object\n");
  }
}

ThreadManager::~ThreadManager() {
  BoardProcess& board = Board();
  std::lock_guard lock(board.mutex);
  if (--board.count == 0) {
    SHUTDOWNCOM();
    board.misc_pipe.reset();
  }
}

void ThreadManager::SetTimeout(int value, int kind) {
  switch (kind) {
    case kReplyWait:
      MSGMAN::SetTimeout(static_cast<DWORD>(value), 0);
      break;
    case kReaderFile:
      Board().reader_timeout = value;
      break;
    case kWriterFile:
      Board().writer_timeout = value;
      break;
    default:
      break;
  }
}

void ThreadManager::SendRequest(KpxMessage& record) {
  if (!PUT(kRequestQueue, record)) throw Exception();
}

void ThreadManager::ReceiveEvent(KpxMessage& out) {
  if (!GET(kEventQueue, out)) throw Exception();
}

void ThreadManager::PostEvents(const KpxMessage& record, WORD n) {
  for (WORD i = 0; i < n; ++i) {
    KpxMessage copy = record;
    if (!PUT(kEventQueue, copy)) throw Exception();
  }
}

void ThreadManager::SetDeviceName(const std::string& name) {
  std::lock_guard lock(Board().name_mutex);
  Board().device_name = name;
}

void ThreadManager::SetAttachedCount(int (*count)()) { Board().attached = count; }

// Called with the process's board mutex held (the last thread manager, or the library's unload).
void ThreadManager::SHUTDOWNCOM() {
  BoardProcess& board = Board();
  DebugPrint("SHUTDOWNCOM:Shuting down communication\n");
  try {
    // Each thread ends at its next blocking point (a queue wait, a device transfer), never inside
    // a queue update, and a role it held passes to a waiting thread of another process.
    for (auto* thread : {&board.reader_thread, &board.writer_thread}) {
      if (!*thread) continue;
      (*thread)->Terminate(0);
      (*thread)->Wait(kThreadEndWait);
      thread->reset();
    }
    board.writer.Close();
    board.reader.Close();
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("SHUTDOWNCOM:Error Shuting down\n");
  }
}

DWORD ThreadManager::WriteThread(void*) {
  BoardProcess& board = Board();
  try {
    MSGMAN queues;
    std::string device = DeviceName();
    NT_SEC sec;
    NT_MUTAN role(kWriterMutex, sec.GetAttributes(), FALSE);
    DebugPrint("WriteThread::Waiting[%d]\n", Attached());
    TakeRole(role);
    board.writer.Open(device.c_str(), 0, board.writer_timeout);
    DebugPrint("WriteThread::Starting\n");
    for (;;) {
      try {
        KpxMessage request;
        if (!queues.GET(kRequestQueue, request)) continue;  // nothing delivered: nothing to write
        if (board.updating) {
          queues.CancelPending(request);  // dropped: nobody waits for its reply any longer
          continue;
        }
        try {
          board.writer.WriteMessage(request);
        } catch (...) {
          PLAT_RETHROW_FORCED_UNWIND();
          queues.CancelPending(request);
          throw;
        }
      } catch (...) {
        PLAT_RETHROW_FORCED_UNWIND();
      }
    }
  } catch (const Exception&) {
    return 1;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("Exception encountered in WriteThread\n");
    return 1;
  }
}

DWORD ThreadManager::ReadThread(void*) {
  BoardProcess& board = Board();
  try {
    MSGMAN queues;
    std::string device = DeviceName();
    DebugPrint("ReadThread::Waiting[%d]\n", Attached());
    NT_SEC sec;
    NT_MUTAN role(kReaderMutex, sec.GetAttributes(), FALSE);
    TakeRole(role);
    board.reader.Open(device.c_str(), 1, board.reader_timeout);
    DebugPrint("ReadThread::Started\n");
    for (;;) {
      try {
        KpxMessage record;
        board.reader.ReadMessage(record);
        if (!IsUpdateMsg(queues, record)) queues.PUT(kReplyQueue, record);
      } catch (...) {
        PLAT_RETHROW_FORCED_UNWIND();
        try {
          throw;
        } catch (const FileException&) {
        } catch (...) {
          DebugPrint("ReadThread()::User Exception Caught\n");
        }
        // A failing device is not read again at once, so it cannot spin the processor.
        plat::Sleep(kReadErrorPause);
        plat::threads::check_termination();
      }
    }
  } catch (const Exception&) {
    return 1;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("ReadThread()::User Exception Caught\n");
    return 1;
  }
}

BOOL ThreadManager::IsUpdateMsg(MSGMAN& queues, KpxMessage& record) {
  BoardProcess& board = Board();
  auto misc = [&](KpxMessage m) { queues.PUT(kMiscQueue, m); };
  auto event = [&](KpxMessage m) { queues.PUT(kEventQueue, m); };
  switch (record.GetId()) {
    case KpxMsg::TextRequest:
    case KpxMsg::UpdateLast:
    case KpxMsg::Reinitialize:
    case KpxMsg::MiscNotification:
      misc(record);
      return TRUE;
    case KpxMsg::ConsoleFromBoard:
      if (board.misc_pipe) board.misc_pipe->PutAndSignal(record);
      return TRUE;
    case KpxMsg::VerifyUpdate:
      try {
        board.update.VerifyUpdate([&](KpxMessage& answer) { queues.PUT(kRequestQueue, answer); });
      } catch (...) {
        PLAT_RETHROW_FORCED_UNWIND();
      }
      return TRUE;
    case KpxMsg::UpdateAbort:
    case KpxMsg::UpdateBlockNak:
    case KpxMsg::UpdateEnd:
      event(Bare(KpxMsg::UpdateEnd));
      misc(Bare(KpxMsg::Reinitialize));
      return TRUE;
    case KpxMsg::UpdateBlock:
    case KpxMsg::UpdateBlockAck:
    case KpxMsg::ReinitializeRequest:
      misc(Bare(KpxMsg::Reinitialize));
      return TRUE;
    case KpxMsg::UpdateBios:
    case KpxMsg::UpdateApplication:
      break;
    default:
      return FALSE;
  }
  // The board asks for an update: the session runs here, on the reader thread.
  DebugPrint("KPX request update\n");
  KpxMessage requested(KpxMsg::BeginUpdate);
  requested.SetWord(0, record.GetId());
  requested.SetLength(2);
  event(requested);
  int result = -1;
  board.updating = true;
  try {
    result = board.update.RunUpdate(board.reader, board.writer, record);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("ThreadManager::IsUpdateMsg:Error Suspending,Resuming or Updating\n");
  }
  board.updating = false;
  try {
    UpdateResult().Publish(result);
    NT_SEC sec;
    NT_EVENT(UpdateSession::kWaitEvent, FALSE, FALSE, sec.GetAttributes()).Set();
  } catch (const Exception&) {
  }
  event(Bare(KpxMsg::UpdateEnd));
  misc(Bare(KpxMsg::Reinitialize));
  return TRUE;
}
