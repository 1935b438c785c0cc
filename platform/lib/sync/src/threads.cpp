// Threads. There is no asynchronous kill: TerminateThread marks the thread, and the thread ends
// at its next (or current) blocking point of the layer by unwinding its stack with a
// ForcedUnwind, so destructors run, no lock is left half-updated, and the kernel hands the
// mutexes it still owns on as abandoned when it ends.
#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "objects.h"
#include "plat/sync.h"

namespace plat {
namespace sync {
namespace {

thread_local ThreadControl* t_current = nullptr;

struct CreationFailures {
  std::mutex mutex;
  int count = 0;
  DWORD error = 0;
};

CreationFailures& creation_failures() {
  static auto* failures = new CreationFailures;  // never destroyed: threads may outlive statics
  return *failures;
}

bool injected_failure() {
  auto& failures = creation_failures();
  std::lock_guard lock(failures.mutex);
  if (failures.count <= 0) return false;
  --failures.count;
  SetLastError(failures.error);
  return true;
}

struct StartBlock {
  std::shared_ptr<ThreadControl> control;
  LPTHREAD_START_ROUTINE start;
  void* parameter;
};

// Sleeps on the control's alert word until `done_waiting` holds.
template <class Pred>
void wait_alert(ThreadControl& control, Pred done_waiting) {
  for (;;) {
    std::uint32_t seen = control.alert.load(std::memory_order_acquire);
    if (done_waiting()) return;
    WaitWord word{&control.alert, seen, Scope::process};
    wait_any({&word, 1}, std::chrono::steady_clock::time_point::max());
  }
}

void* thread_main(void* raw) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
  std::shared_ptr<ThreadControl> control = block->control;
  t_current = control.get();
  control->id.store(static_cast<DWORD>(::gettid()), std::memory_order_release);
  announce(&control->alert, Scope::process);  // CreateThread waits for the id

  // Runs however the thread ends, also by the C library's own thread exit.
  struct Ended {
    ThreadControl* control;
    ~Ended() {
      control->done.store(1, std::memory_order_release);
      wake_all(&control->done, Scope::process);
      t_current = nullptr;
    }
  } ended{control.get()};

  try {
    threads::check_termination();  // held here while created suspended
    DWORD code = block->start(block->parameter);
    control->exit_code.store(code, std::memory_order_release);
  } catch (const threads::ForcedUnwind& unwind) {
    control->exit_code.store(unwind.exit_code(), std::memory_order_release);
  }
  return nullptr;
}

}  // namespace

ThreadControl* current_thread_control() { return t_current; }

}  // namespace sync

HANDLE CreateThread(SECURITY_ATTRIBUTES*, std::size_t stack_size, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (sync::injected_failure()) return nullptr;

  auto control = std::make_shared<sync::ThreadControl>();
  control->suspend_count.store((flags & CREATE_SUSPENDED) ? 1 : 0);
  HANDLE handle = handle_insert(std::make_shared<sync::ThreadObject>(control));
  if (handle == nullptr) return nullptr;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);  // nobody joins; the handle waits
  if (stack_size != 0) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
    size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
    pthread_attr_setstacksize(&attributes, size);
  }
  auto* block = new sync::StartBlock{control, start, parameter};
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, sync::thread_main, block);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete block;
    CloseHandle(handle);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32_from_errno(rc));
    return nullptr;
  }
  sync::wait_alert(*control, [&] { return control->id.load(std::memory_order_acquire) != 0; });
  if (thread_id) *thread_id = control->id.load();
  return handle;
}

DWORD SuspendThread(HANDLE thread) {
  auto object = handle_get<sync::ThreadObject>(thread);
  if (!object) return static_cast<DWORD>(-1);
  auto& control = *object->control();
  int previous = control.suspend_count.fetch_add(1);
  sync::announce(&control.alert, sync::Scope::process);  // a thread in a wait parks now
  if (&control == sync::current_thread_control()) threads::check_termination();
  return static_cast<DWORD>(previous);
}

DWORD ResumeThread(HANDLE thread) {
  auto object = handle_get<sync::ThreadObject>(thread);
  if (!object) return static_cast<DWORD>(-1);
  auto& control = *object->control();
  int previous = control.suspend_count.load();
  while (previous > 0 && !control.suspend_count.compare_exchange_weak(previous, previous - 1)) {
  }
  if (previous == 1) sync::announce(&control.alert, sync::Scope::process);
  return static_cast<DWORD>(std::max(previous, 0));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = handle_get<sync::ThreadObject>(thread);
  if (!object) return FALSE;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& control = *object->control();
  *exit_code = control.done.load(std::memory_order_acquire) ? control.exit_code.load() : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

void ExitThread(DWORD exit_code) {
  if (sync::current_thread_control()) throw threads::ForcedUnwind(exit_code);
  // A thread the layer did not start has no start routine to unwind to.
  pthread_exit(nullptr);
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  auto object = handle_get<sync::ThreadObject>(thread);
  if (!object) return FALSE;
  auto& control = *object->control();
  if (control.done.load(std::memory_order_acquire)) return TRUE;
  if (!control.terminate.load()) {
    control.terminate_code.store(exit_code);
    control.terminate.store(true, std::memory_order_release);
  }
  sync::announce(&control.alert, sync::Scope::process);
  {
    std::lock_guard lock(control.waker_mutex);
    if (control.wake) control.wake(control.wake_context);
  }
  if (&control == sync::current_thread_control()) threads::check_termination();
  return TRUE;
}

namespace threads {

void inject_creation_failures(int count, DWORD error) {
  auto& failures = sync::creation_failures();
  std::lock_guard lock(failures.mutex);
  failures.count = count;
  failures.error = error;
}

void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (const ForcedUnwind&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

bool termination_requested() {
  auto* control = sync::current_thread_control();
  return control != nullptr && control->terminate.load(std::memory_order_acquire);
}

TerminationWaker::TerminationWaker(void (*wake)(void*), void* context) : control_(sync::current_thread_control()) {
  if (control_ == nullptr) return;
  auto* control = static_cast<sync::ThreadControl*>(control_);
  std::lock_guard lock(control->waker_mutex);
  previous_wake_ = control->wake;
  previous_context_ = control->wake_context;
  control->wake = wake;
  control->wake_context = context;
}

TerminationWaker::~TerminationWaker() {
  if (control_ == nullptr) return;
  auto* control = static_cast<sync::ThreadControl*>(control_);
  std::lock_guard lock(control->waker_mutex);
  control->wake = previous_wake_;
  control->wake_context = previous_context_;
}

void check_termination() {
  auto* control = sync::current_thread_control();
  if (control == nullptr) return;
  // A suspended thread parks here until it is resumed or terminated.
  sync::wait_alert(*control, [&] {
    return control->suspend_count.load(std::memory_order_acquire) <= 0 ||
           control->terminate.load(std::memory_order_acquire);
  });
  // Never from a destructor that runs while the stack is already unwinding.
  if (control->terminate.load(std::memory_order_acquire) && std::uncaught_exceptions() == 0)
    throw ForcedUnwind(control->terminate_code.load());
}

}  // namespace threads
}  // namespace plat
