/*
 * Keeps the pause gate's two flags under one mutex and hands out the process's single gate and
 * worker state, each built on first use and never destroyed.
 */
#include "worker_state.h"

namespace legacy {

void PauseGate::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void PauseGate::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  changed_.notify_all();
}

void PauseGate::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool PauseGate::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool PauseGate::pass() {
  std::unique_lock lock(mutex_);
  // Stop wins over pause: a waiter wakes on either change, and pass() is false even if paused_ is
  // still set.
  changed_.wait(lock, [&] { return !paused_ || stopped_; });
  return !stopped_;
}

PauseGate& WorkerGate() {
  static PauseGate* gate = new PauseGate;  // the worker may still pass it while the process ends
  return *gate;
}

WorkerState& Worker() {
  static WorkerState* state = new WorkerState;
  return *state;
}

DWORD WorkerDriverType() { return Worker().driver_type.load(); }

}  // namespace legacy
