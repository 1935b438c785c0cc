// The hardware worker's process-wide state and the gate through which the service controls
// pause and stop it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ZarvApi.h"
#include "plat/types.h"

namespace legacy {

// The worker passes the gate before and after each event wait and before each handler: a
// paused worker waits there (an event read meanwhile is handled after CONTINUE), and a stopped
// one never goes past it again. The wait inside the board API is never interrupted, so no
// thread is ever ended while it holds the board's locks.
class PauseGate {
 public:
  void pause();
  void resume();
  void stop();
  bool paused() const;
  // Waits while paused; false once stopped.
  bool pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool stopped_ = false;
};

PauseGate& WorkerGate();

struct WorkerState {
  HANDLE driver = nullptr;
  std::atomic<DWORD> driver_type{ZARV_DRIVER_NONE};  // also read by the countdown's threads
  DWORD present_mask = 1;  // bits 0 to 4: supplies present
  bool requirements_known = false;
  PowerRequirements requirements{};
  DWORD ups = 0;  // non-zero: a UPS is present
  bool waiting_for_ac = false;
  ZarvEvent event{};  // the event being handled
  int failed_waits = 0;
  bool slowed_down = false;
};

// The worker's state; handlers run on the worker thread and read it there.
WorkerState& Worker();
// The worker's driver type (0 before the worker has opened the board API).
DWORD WorkerDriverType();

}  // namespace legacy
