// Priority classes and thread priorities as the niceness of Linux threads.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "objects.h"
#include "plat/sync.h"

namespace plat {

namespace {

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

std::atomic<int> g_class_base{0};  // niceness of the process's priority class

bool class_base(DWORD priority_class, int* base) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: *base = 19; return true;
    case NORMAL_PRIORITY_CLASS: *base = 0; return true;
    case HIGH_PRIORITY_CLASS: *base = -10; return true;
    case REALTIME_PRIORITY_CLASS: *base = -20; return true;
  }
  return false;
}

int priority_offset(int priority) {
  if (priority == THREAD_PRIORITY_TIME_CRITICAL) return -20;
  if (priority == THREAD_PRIORITY_IDLE) return 19;
  return -2 * std::clamp(priority, -2, 2);
}

// Sets one thread's niceness; 0 or the Win32 error.
DWORD set_nice(pid_t tid, int nice) {
  nice = std::clamp(nice, -20, 19);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return 0;
  return errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : win32_from_errno(errno);
}

bool is_current_thread(HANDLE thread) {
  if (thread == kCurrentThread) return true;
  auto object = handle_get<sync::ThreadObject>(thread);
  return object && object->control()->id.load() == static_cast<DWORD>(::gettid());
}

}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  if (process != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int base = 0;
  if (!class_base(priority_class, &base)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every thread of the process takes the new base; a thread's own offset is known only to
  // itself, so the others keep theirs relative to the old base.
  int old_base = g_class_base.exchange(base);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) continue;  // the thread has ended meanwhile
    if (DWORD error = set_nice(tid, nice - old_base + base)) {
      g_class_base = old_base;
      SetLastError(error);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!is_current_thread(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DWORD error = set_nice(::gettid(), g_class_base + priority_offset(priority))) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
