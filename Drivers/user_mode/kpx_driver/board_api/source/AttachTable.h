// The processes attached to the one shared board of the system: a table in the named mapping
// "KPX_ATTACHED_PROCESSES" under the mutex "KPX_ATTACH_MUTEX". Each attached process holds the
// named event "KPX_PROCESS_<token>" for as long as it is attached: it wakes the process for the
// events forwarded to it, and it tells the others that the process is alive, because a named
// object ends with its last holder, also when the process died without detaching. Every look at
// the table first drops the entries whose event is gone, so a dead process is never counted.
// The test of the count and the change of it are one step under the mutex.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "plat/types.h"

class AttachTable {
 public:
  static constexpr int kSlots = 64;

  // Opens or creates the table and its mutex. Win32 failures throw NT_WIN32Exception.
  AttachTable();
  ~AttachTable();
  AttachTable(const AttachTable&) = delete;
  AttachTable& operator=(const AttachTable&) = delete;

  // Joins the table. When no process is attached yet, `first` runs first (under the mutex); when
  // it fails (returns false or throws), nothing is joined and Join returns false (or rethrows).
  // A full table throws Exception. Returns true once joined; *count is then the new count.
  bool Join(const std::function<bool()>& first, int* count);
  // Leaves the table; when this was the last attached process, `last` runs (under the mutex).
  // Returns the count left.
  int Leave(const std::function<void()>& last);
  // Attached processes (0 when the table cannot be read).
  int Count();

  // Whether this process reads board events (then it receives forwarded copies).
  void SetReader(bool reads);
  // The other attached processes that read events; their wake events are set by Notify.
  // `gone` receives the tokens of entries dropped as dead since the last call.
  std::vector<DWORD> OtherReaders(std::vector<DWORD>* gone);
  // Wakes the reader `token` (its event).
  void Notify(DWORD token);

  DWORD Token() const { return token_; }
  // This process's wake event (null before Join).
  HANDLE OwnEvent() const;

 private:
  struct Shared;
  class Hold;
  void SweepLocked();
  int CountLocked() const;

  struct Objects;
  std::unique_ptr<Objects> objects_;
  DWORD token_ = 0;
  std::vector<DWORD> gone_;  // dropped by sweeps, not yet handed to OtherReaders
};
