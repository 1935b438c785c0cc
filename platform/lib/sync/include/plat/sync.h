// Events, mutexes, semaphores, file mappings and threads; waits on one or several objects.
// Named objects live in the machine's own namespace (<root>/ipc) and are shared by every process
// of the machine; unnamed ones are private to the process.
#pragma once
#include <cstddef>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat {

// Access masks callers pass to the Open calls (every handle gets full access).
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

HANDLE CreateEvent(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);    // NULL or a closed handle -> FALSE with 6, harmlessly
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutex(SECURITY_ATTRIBUTES* security, BOOL initial_owner, const char* name);
HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);  // not the owner -> FALSE with 288

HANDLE CreateSemaphore(SECURITY_ATTRIBUTES* security, LONG initial, LONG maximum, const char* name);
HANDLE OpenSemaphore(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);  // past maximum -> 298

// Timed waits run on the injectable clock. Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i,
// WAIT_TIMEOUT, WAIT_FAILED (last error 6 for a closed handle).
inline constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds);

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
HANDLE CreateFileMapping(HANDLE file, SECURITY_ATTRIBUTES* security, DWORD protect, DWORD size_high,
                         DWORD size_low, const char* name);
HANDLE OpenFileMapping(DWORD access, BOOL inherit, const char* name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, std::size_t bytes);
BOOL UnmapViewOfFile(const void* view);

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, std::size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* thread_id);
// Suspension, like termination, takes effect at the thread's current or next blocking point of
// the layer (a thread created suspended never starts its routine until resumed). Both return
// the previous suspend count, 0xFFFFFFFF with 6 for a bad handle.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
DWORD GetCurrentThreadId();
[[noreturn]] void ExitThread(DWORD exit_code);
// Ends a thread at its next blocking point of the layer (waits, device reads); its mutexes
// become abandoned. Never asynchronous.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);

// Scheduling priorities. They map to the niceness of Linux threads (a priority class to a base
// niceness, a thread priority to an offset from it); the real-time scheduling classes are never
// used, so that no program of the system can starve the machine it runs on. Raising a priority
// needs the right to lower niceness (else FALSE with 5).
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// The calling thread (a pseudo handle that needs no closing).
HANDLE GetCurrentThread();
// The process (GetCurrentProcess() of the privilege facility, -1): every thread of it takes the
// class's base niceness with its own priority offset. Another process -> 6; unknown class -> 87.
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
// The calling thread only (GetCurrentThread() or a handle to it; another thread -> 6).
BOOL SetThreadPriority(HANDLE thread, int priority);

namespace semaphores {
// Tests: the next `count` CreateSemaphore calls fail with `error`.
void inject_creation_failures(int count, DWORD error);
}  // namespace semaphores

namespace threads {
// Tests: the next `count` CreateThread calls fail with `error`.
void inject_creation_failures(int count, DWORD error);

// What ends a thread at a blocking point of the layer (TerminateThread, ExitThread). It unwinds
// the thread's stack to the layer's start routine, running destructors on the way. It is no
// std::exception; a `catch (...)` must let it pass (see PLAT_RETHROW_FORCED_UNWIND).
class ForcedUnwind {
 public:
  explicit ForcedUnwind(DWORD exit_code) : exit_code_(exit_code) {}
  DWORD exit_code() const { return exit_code_; }

 private:
  DWORD exit_code_;
};

// Inside a catch block: rethrows the exception being handled if it is a forced unwind (the
// layer's, or the C library's thread exit and cancellation); returns otherwise.
void rethrow_if_forced_unwind();

// True when TerminateThread has been called for the calling thread. Blocking calls outside
// this facility (device reads, ...) call check_termination() before and after they block: it
// parks a suspended thread until it is resumed and throws the ForcedUnwind of a terminated one.
bool termination_requested();
void check_termination();

// For blocking calls of other facilities that sleep on a condition of their own (a device's
// answer) rather than on this facility's waits: while a waker lives, a termination request for
// the calling thread also calls wake(context), on the requesting thread, so the sleeper looks at
// termination_requested() at once instead of polling for it. wake must only notify (it may take
// the sleeper's lock, which the sleeper must therefore not hold while it makes or drops the
// waker); it is never called once the destructor has returned. Does nothing on threads the layer
// did not start (nobody can terminate them).
class TerminationWaker {
 public:
  TerminationWaker(void (*wake)(void* context), void* context);
  ~TerminationWaker();
  TerminationWaker(const TerminationWaker&) = delete;
  TerminationWaker& operator=(const TerminationWaker&) = delete;

 private:
  void* control_;
  void (*previous_wake_)(void*) = nullptr;
  void* previous_context_ = nullptr;
};
}  // namespace threads

}  // namespace plat

// The first statement of every `catch (...)` block that must not swallow a thread's end:
//   try { ... } catch (...) { PLAT_RETHROW_FORCED_UNWIND(); report_and_go_on(); }
#define PLAT_RETHROW_FORCED_UNWIND() ::plat::threads::rethrow_if_forced_unwind()

namespace plat::threads {
// The catch site of code that must survive any fault of what it calls (plug-ins, callbacks):
// returns body()'s result, or on_fault()'s when body throws. A thread's end is never caught:
//   return plat::threads::guarded([&] { return plugin->Call(); }, [&] { log_fault(); return FALSE; });
template <class Body, class OnFault>
auto guarded(Body&& body, OnFault&& on_fault) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    return on_fault();
  }
}
}  // namespace plat::threads
