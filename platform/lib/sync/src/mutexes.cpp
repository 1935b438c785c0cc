// Mutexes: robust, recursive, process-shared pthread mutexes. Ownership, recursion and the
// hand-over of an abandoned mutex (its owner thread ended or its process died) are the
// kernel's and the C library's; the layer adds the wake word for waits on several objects.
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <new>

#include "named.h"
#include "objects.h"
#include "plat/sync.h"

namespace plat {
namespace sync {

void init_mutex_state(MutexState* state) {
  new (state) MutexState;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&state->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

MutexObject::~MutexObject() {
  // A live thread of this process still owns the mutex: its robust list points into the state,
  // which must stay in place so the mutex can be marked abandoned when that thread ends.
  pid_t owner = local_owner_.load();
  if (owner == 0 || ::syscall(SYS_tgkill, ::getpid(), owner, 0) != 0) return;
  if (holder_.segment())
    holder_.segment()->keep_mapped();
  else
    holder_.leak();
}

Take MutexObject::note(int rc) {
  if (rc != 0 && rc != EOWNERDEAD) return Take::none;
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&state()->mutex);
  pid_t self = ::gettid();
  if (rc == 0 && local_owner_.load() == self) {
    ++depth_;
  } else {
    local_owner_.store(self);
    depth_ = 1;
  }
  return rc == 0 ? Take::acquired : Take::abandoned;
}

void MutexObject::note_release() {
  if (--depth_ == 0) local_owner_.store(0);
}

Take MutexObject::try_take(std::uint32_t) { return note(pthread_mutex_trylock(&state()->mutex)); }

void MutexObject::give_back() {
  // Silent: waiters on several objects look again on their own, and a waiter on this mutex alone
  // is woken by the unlock itself.
  if (pthread_mutex_unlock(&state()->mutex) == 0) note_release();
}

Take MutexObject::lock_until(std::chrono::steady_clock::time_point deadline, bool* timed_out) {
  int rc;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    rc = pthread_mutex_lock(&state()->mutex);
  } else {
    auto since = deadline.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec until{static_cast<time_t>(secs.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
    rc = pthread_mutex_clocklock(&state()->mutex, CLOCK_MONOTONIC, &until);
  }
  *timed_out = rc == ETIMEDOUT;
  Take taken = note(rc);
  if (taken == Take::none && !*timed_out) SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32_from_errno(rc));
  return taken;
}

DWORD MutexObject::release() {
  int rc = pthread_mutex_unlock(&state()->mutex);
  if (rc != 0) return ERROR_NOT_OWNER;
  note_release();
  announce(&state()->seq, holder_.scope());
  return ERROR_SUCCESS;
}

}  // namespace sync

HANDLE CreateMutex(SECURITY_ATTRIBUTES*, BOOL initial_owner, const char* name) {
  if (name == nullptr || *name == '\0') {
    sync::StateHolder<sync::MutexState> holder;
    sync::init_mutex_state(holder.get());
    auto mutex = std::make_shared<sync::MutexObject>(std::move(holder));
    if (initial_owner) mutex->try_take(0);
    HANDLE handle = handle_insert(mutex);
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  // Initial ownership counts only for the caller that makes the mutex, and is taken before any
  // other process can see it.
  bool owned = false;
  sync::NamedRequest request{name, sync::Kind::mutex, true, 0,
                             [&](void* state) {
                               auto* s = static_cast<sync::MutexState*>(state);
                               sync::init_mutex_state(s);
                               owned = initial_owner && pthread_mutex_lock(&s->mutex) == 0;
                             },
                             sync::object_in_segment<sync::MutexObject, sync::MutexState>};
  HANDLE handle = sync::open_named(request);
  if (handle && owned) {
    LastErrorGuard keep;
    handle_get<sync::MutexObject>(handle)->adopt_ownership();
  }
  return handle;
}

HANDLE OpenMutex(DWORD, BOOL, const char* name) {
  return sync::open_existing(name, sync::Kind::mutex, sync::object_in_segment<sync::MutexObject, sync::MutexState>);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = handle_get<sync::MutexObject>(mutex);
  if (!object) return FALSE;
  DWORD error = object->release();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
