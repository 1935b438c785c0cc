// The plug-in's state and its parts, shared by its sources.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "k20/k20_types.h"
#include "plat/io.h"

namespace k20 {

// Waits for a semaphore this long before answering 170.
inline constexpr DWORD kSemaphoreWaitMs = 5000;
// The preload stops here even if the device never ends its log.
inline constexpr std::size_t kMaxLogEntries = 4096;

struct LogNode {
  K20LogEntry entry{};
  LogNode* next = nullptr;
};

// A client handle: the next entry of the BIOS log to deliver.
struct K20LogCursor {
  LogNode* next;
};

struct Plugin {
  HANDLE device = nullptr;
  HANDLE read_event = nullptr;
  HANDLE control_event = nullptr;
  HANDLE event_semaphore = nullptr;
  HANDLE control_semaphore = nullptr;
  plat::OVERLAPPED read_record{};
  plat::OVERLAPPED control_record{};
  K20StatusRecord cached{};
  LogNode* log_head = nullptr;
  // Calls inside the plug-in right now, and whether it has been shut down; see shutdown().
  std::atomic<int> active{0};
  std::atomic<bool> closed{false};
};

Plugin& plugin();

// One device control on the control record, waiting for its completion: 0 or the Win32 error.
DWORD device_control(DWORD code, void* buffer, DWORD in_size, DWORD out_size, DWORD* returned);

// Loads the BIOS log from the device into the list.
void preload_log();
void free_log();

// The text of one entry (without the 84 entry bytes).
std::string format_log_entry(const K20LogEntry& entry);

// The controls of ZrvIoControl, run under the control semaphore.
DWORD dispatch_control(K20LogCursor* cursor, DWORD code, const void* in, DWORD in_length, void* out,
                       DWORD out_size, DWORD* out_length);

// Closes every object once and frees the log, unless a call is still inside the plug-in; later
// calls find the plug-in closed (6). Returns whether everything was released.
bool shutdown();

// Fan and door state as events and code 9 carry it.
std::uint32_t recode_state_for_event(std::uint32_t state);
std::uint32_t recode_state_for_client(std::uint32_t state);

}  // namespace k20
