// The layer's waitable kernel objects. Each keeps its state in a small struct that sits either in
// process memory (unnamed objects) or in a named shared segment (named objects); the code that
// works on the state is the same for both.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "futex.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat::sync {

class Segment;  // named.h

enum class Take { none, acquired, abandoned };

class Waitable : public KernelObject {
 public:
  // Called once when a wait on the object begins and once when it ends; the mark that
  // enter_wait returns is passed to every try_take of that wait. `wait_all`: the wait takes its
  // objects only all together.
  virtual std::uint32_t enter_wait(bool wait_all) {
    (void)wait_all;
    return 0;
  }
  virtual void leave_wait(std::uint32_t mark) { (void)mark; }
  // Takes the object if it is signalled (consumes an auto-reset event, a semaphore count, or
  // gains the mutex).
  virtual Take try_take(std::uint32_t mark) = 0;
  // Whether try_take would succeed now, without taking anything (true: cannot tell cheaply).
  virtual bool ready(std::uint32_t mark) const {
    (void)mark;
    return true;
  }
  // Undoes a successful try_take (a wait for all objects that could not get them all).
  virtual void give_back() {}
  // The word that changes whenever the object may have become signalled, and the futex form it
  // is woken in (shared for objects in a named segment).
  virtual Word* wake_word() = 0;
  virtual Scope wake_scope() const { return Scope::process; }
  // True when some state changes do not show on the wake word (a mutex whose owner died),
  // so waits on several objects must look again now and then.
  virtual bool needs_polling() const { return false; }
};

// Keeps a state struct either in process memory or in a named segment.
template <class State>
class StateHolder {
 public:
  StateHolder() : own_(std::make_unique<State>()), state_(own_.get()) {}
  StateHolder(std::shared_ptr<Segment> segment, State* state) : segment_(std::move(segment)), state_(state) {}
  State* get() const { return state_; }
  const std::shared_ptr<Segment>& segment() const { return segment_; }
  Scope scope() const { return segment_ ? Scope::shared : Scope::process; }
  // Gives up the state without freeing it: something outside still points into it.
  void leak() { (void)own_.release(); }

 private:
  std::unique_ptr<State> own_;
  std::shared_ptr<Segment> segment_;
  State* state_;
};

// ---- events ----
// `waiters` counts the waits under way (in every process, for a named event): a set with nobody
// waiting changes the words and makes no system call.
struct EventState {
  Word seq{0};
  Word signalled{0};
  Word pulses{0};
  Word waiters{0};
  std::uint32_t manual = 0;
};

class EventObject final : public Waitable {
 public:
  explicit EventObject(StateHolder<EventState> holder) : holder_(std::move(holder)) {}
  EventState* state() const { return holder_.get(); }
  std::uint32_t enter_wait(bool wait_all) override;
  void leave_wait(std::uint32_t mark) override;
  Take try_take(std::uint32_t mark) override;
  bool ready(std::uint32_t mark) const override;
  void give_back() override;
  Word* wake_word() override { return &state()->seq; }
  Scope wake_scope() const override { return holder_.scope(); }
  void set();
  void reset();
  void pulse();

 private:
  StateHolder<EventState> holder_;
};

// ---- semaphores ----
// A release of n wakes at most n sleepers. A woken waiter that leaves without a count it could
// have taken (it timed out, or took another object of its wait) passes the wake on to one more.
// Waits for all objects at once may pass over a count without leaving, so while any such wait
// is under way a release wakes every sleeper.
struct SemaphoreState {
  Word seq{0};
  std::atomic<std::int32_t> count{0};
  std::int32_t maximum = 1;
  Word all_waiters{0};
  Word waiters{0};  // every wait under way; a release with none makes no system call
};

class SemaphoreObject final : public Waitable {
 public:
  explicit SemaphoreObject(StateHolder<SemaphoreState> holder) : holder_(std::move(holder)) {}
  SemaphoreState* state() const { return holder_.get(); }
  std::uint32_t enter_wait(bool wait_all) override;  // the mark: 1 for a wait for all
  void leave_wait(std::uint32_t mark) override;
  // Wakes the sleepers that `released` new counts can serve.
  void announce_release(std::int32_t released);
  Take try_take(std::uint32_t mark) override;
  bool ready(std::uint32_t) const override { return state()->count.load(std::memory_order_acquire) > 0; }
  void give_back() override;
  Word* wake_word() override { return &state()->seq; }
  Scope wake_scope() const override { return holder_.scope(); }

 private:
  StateHolder<SemaphoreState> holder_;
};

// ---- mutexes ----
// A robust, recursive, process-shared pthread mutex: the kernel hands it on as "owner died" when
// the owning thread ends or its process dies, which is what abandonment needs. The wake word is
// announced on every release, so waits on several objects see releases at once; an owner's
// death they see by looking again now and then.
struct MutexState {
  pthread_mutex_t mutex;
  Word seq{0};
};

void init_mutex_state(MutexState* state);

class MutexObject final : public Waitable {
 public:
  explicit MutexObject(StateHolder<MutexState> holder) : holder_(std::move(holder)) {}
  ~MutexObject() override;
  MutexState* state() const { return holder_.get(); }
  Take try_take(std::uint32_t mark) override;
  void give_back() override;
  Word* wake_word() override { return &state()->seq; }
  Scope wake_scope() const override { return holder_.scope(); }
  bool needs_polling() const override { return true; }
  // A timed lock straight on the pthread mutex (single-object waits).
  Take lock_until(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  // The calling thread locked the mutex before this object existed (initial ownership).
  void adopt_ownership() { note(0); }
  // 0, or the Win32 error (288 when the caller is not the owner).
  DWORD release();

 private:
  Take note(int rc);
  void note_release();
  StateHolder<MutexState> holder_;
  // The thread of this process that owns the mutex, if any, and its recursion depth (changed
  // only by that thread). While it owns the mutex its robust list points into the state.
  std::atomic<pid_t> local_owner_{0};
  int depth_ = 0;
};

// ---- threads ----
struct ThreadControl {
  Word done{0};   // 1 once the thread has ended
  Word alert{0};  // announced on resume and on a termination request
  std::atomic<bool> terminate{false};
  std::atomic<DWORD> terminate_code{0};
  std::atomic<DWORD> exit_code{0x103};  // STILL_ACTIVE
  std::atomic<DWORD> id{0};
  std::atomic<int> suspend_count{0};
  // The thread's TerminationWaker, if any (under waker_mutex).
  std::mutex waker_mutex;
  void (*wake)(void*) = nullptr;
  void* wake_context = nullptr;
};

class ThreadObject final : public Waitable {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadControl> control) : control_(std::move(control)) {}
  const std::shared_ptr<ThreadControl>& control() const { return control_; }
  Take try_take(std::uint32_t) override {
    return control_->done.load(std::memory_order_acquire) ? Take::acquired : Take::none;
  }
  bool ready(std::uint32_t) const override { return control_->done.load(std::memory_order_acquire) != 0; }
  Word* wake_word() override { return &control_->done; }

 private:
  std::shared_ptr<ThreadControl> control_;
};

// The calling thread's control block (NULL for threads the layer did not create).
ThreadControl* current_thread_control();

}  // namespace plat::sync
