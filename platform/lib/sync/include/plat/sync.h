// Events, mutexes, semaphores, file mappings and threads; waits on one or several objects.
// Named objects live in the machine's own namespace (<root>/ipc) and are shared by every process
// of the machine; unnamed ones are private to the process.
#pragma once
#include <cstddef>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat {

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
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds);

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
DWORD ResumeThread(HANDLE thread);
// Adds to the suspend count of a thread that is still held before its start routine (created
// suspended) and returns the previous count; a running or ended thread gives 0xFFFFFFFF with 50,
// since a running thread is never stopped from outside.
DWORD SuspendThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
DWORD GetCurrentThreadId();
[[noreturn]] void ExitThread(DWORD exit_code);
// Ends a thread at its next blocking point of the layer (waits, device reads); its mutexes
// become abandoned. Never asynchronous.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);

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
// this facility (device reads, ...) call check_termination() before and after they block.
bool termination_requested();
void check_termination();
}  // namespace threads

}  // namespace plat

// The first statement of every `catch (...)` block that must not swallow a thread's end:
//   try { ... } catch (...) { PLAT_RETHROW_FORCED_UNWIND(); report_and_go_on(); }
#define PLAT_RETHROW_FORCED_UNWIND() ::plat::threads::rethrow_if_forced_unwind()
