// The trap pipe "\\.\pipe\VltSnmp": each client sends one trap message, the latest trap waits in
// the pending slot, and the trap event tells the SNMP service to collect it.
#include <cstring>
#include <mutex>

#include "agent.h"
#include "msglib/servers.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/sync.h"

namespace vltsnmp {

using namespace plat;

namespace {

constexpr const char* kTrapPipe = "\\\\.\\pipe\\VltSnmp";
constexpr DWORD kPipeBuffer = 1000;
constexpr DWORD kRecordSize = 2004;
// A client has this long for each part of its message; a silent one cannot keep its instance.
constexpr DWORD kReadLimit = 5000;
// A failed instance creation (all 255 in use, say) is tried again after this pause instead of
// ending trap reception.
constexpr DWORD kCreateRetryPause = 1000;

struct SnmpTrapMessage {
  DWORD kind;
  DWORD subkind;
  DWORD status;
  DWORD value;
};
static_assert(sizeof(SnmpTrapMessage) == 16);

struct TrapBlock {
  DWORD generic;
  DWORD specific;
  DWORD count;
};
static_assert(sizeof(TrapBlock) == 12);

// Event ids of the earlier service (low 16 bits) -> enterprise-specific trap numbers.
constexpr DWORD kSpecificTrapEntries = 74;
constexpr DWORD SpecificTrapTable[kSpecificTrapEntries] = {
    0,  0,  1,  0,  0,  0,  0,  3,  4,  6,   // 0-9
    5,  7,  0,  23, 24, 18, 21, 22, 19, 2,   // 10-19
    0,  0,  0,  0,  0,  0,  0,  0,  40, 0,   // 20-29
    15, 15, 16, 16, 16, 13, 13, 11, 11, 9,   // 30-39
    9,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 40-49
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 50-59
    14, 0,  0,  0,  0,  0,  0,  0,  0,  0,   // 60-69
    0,  0,  0,  0,                           // 70-73
};

// The pending-trap slot.
std::mutex TrapLock;
DWORD PendingGeneric = 0;
DWORD PendingSpecific = 0;
bool TrapPending = false;
HANDLE TrapEvent = nullptr;
SECURITY_ATTRIBUTES Security;

// Reads one message of exactly `size` bytes, waiting at most kReadLimit. A shorter or longer
// message, a closed client or silence all fail.
bool ReadExactly(HANDLE pipe, HANDLE event, void* buffer, DWORD size) {
  OVERLAPPED record{};
  record.hEvent = event;
  DWORD read = 0;
  BOOL done = ReadFile(pipe, buffer, size, &read, &record);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, kReadLimit) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &record, &read, TRUE);
      return false;
    }
    done = GetOverlappedResult(pipe, &record, &read, FALSE);
  }
  return done && read == size;
}

// The body of one connection: TRUE with the message to answer, or FALSE for no answer.
bool TakeTrapMessage(HANDLE pipe, HANDLE event, SnmpTrapMessage* message) {
  if (!ReadExactly(pipe, event, message, sizeof *message)) return false;
  if (message->kind == 1 && message->subkind == 1) {
    message->status = 0;
    SetPendingTrap(6, LookupSpecificTrap(message->value));
  } else if (message->kind == 1 && message->subkind == 2) {
    message->status = 0;
    SetPendingTrap(6, 44);
  } else if (message->kind >= 2 && message->subkind == 3) {
    TrapBlock block;
    if (!ReadExactly(pipe, event, &block, sizeof block)) return false;
    // The records carry nothing the trap uses: each is read into one scratch buffer and
    // dropped, whatever count the sender announced.
    BYTE record[kRecordSize];
    for (DWORD k = 0; k < block.count; ++k)
      if (!ReadExactly(pipe, event, record, sizeof record)) return false;
    SetPendingTrap(block.generic, block.specific);
    message->status = 0;
  }
  return true;
}

DWORD ProcessTrapMessage(void* parameter) {
  HANDLE pipe = parameter;
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  SnmpTrapMessage message{};
  if (event != nullptr && TakeTrapMessage(pipe, event, &message)) {
    DWORD written = 0;
    WriteFile(pipe, &message, sizeof message, &written, nullptr);
  }
  if (event != nullptr) CloseHandle(event);
  // The answer must reach the client before the instance is disconnected, but a client that
  // never reads it cannot keep the instance and this thread either.
  io::flush_within(pipe, kReadLimit);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  return 0;
}

DWORD TrapPipeThread(void*) {
  for (;;) {
    HANDLE pipe = CreateNamedPipe(kTrapPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                  kPipeBuffer, kPipeBuffer, 0, &Security);
    if (pipe == INVALID_HANDLE_VALUE) {
      Sleep(kCreateRetryPause);
      continue;
    }
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      HANDLE thread = CreateThread(nullptr, 0, ProcessTrapMessage, pipe, 0, nullptr);
      if (thread != nullptr) {
        CloseHandle(thread);
        continue;
      }
    }
    CloseHandle(pipe);
  }
}

}  // namespace

DWORD LookupSpecificTrap(DWORD value) {
  DWORD index = value & 0xFFFF;
  return index < kSpecificTrapEntries ? SpecificTrapTable[index] : 0;
}

DWORD SetPendingTrap(DWORD generic, DWORD specific) {
  std::lock_guard lock(TrapLock);
  PendingGeneric = generic;
  PendingSpecific = specific;
  TrapPending = true;
  SetEvent(TrapEvent);
  return 0;
}

bool CollectPendingTrap(AsnInteger32* generic, AsnInteger32* specific) {
  std::lock_guard lock(TrapLock);
  if (!TrapPending) return false;
  *generic = static_cast<AsnInteger32>(PendingGeneric);
  *specific = static_cast<AsnInteger32>(PendingSpecific);
  TrapPending = false;
  __atomic_fetch_add(&Values.traps, 1, __ATOMIC_RELAXED);
  return true;
}

bool CreateTrapEvent(HANDLE* trapEvent) {
  if (GetPipeSecurityAttributes(&Security) != 0) return false;
  TrapEvent = CreateEvent(&Security, FALSE, FALSE, nullptr);
  if (TrapEvent == nullptr) return false;
  *trapEvent = TrapEvent;
  return true;
}

bool StartTrapPipe() {
  HANDLE thread = CreateThread(nullptr, 0, TrapPipeThread, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

}  // namespace vltsnmp
