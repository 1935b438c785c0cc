// An overlapped-I/O record with an event of its own.
#pragma once
#include "plat/io.h"

class NT_EVENT;
class NT_SEC;

class NT_OVLAP : public plat::OVERLAPPED {
 public:
  // The name is accepted for the callers' sake; the event is always unnamed, so that two
  // records (in one process or in two) never share one and no open finds a stale state.
  explicit NT_OVLAP(const char* event_name = nullptr);
  ~NT_OVLAP();
  NT_OVLAP(const NT_OVLAP&) = delete;
  NT_OVLAP& operator=(const NT_OVLAP&) = delete;

  // The event's wait, then the event is reset; the wait's result.
  int Wait(DWORD milliseconds);
  // Bytes of the finished operation; an operation still under way leaves *bytes 0 quietly.
  void GetResult(HANDLE file, DWORD* bytes, BOOL wait);

 private:
  NT_EVENT* event_ = nullptr;
  NT_SEC* attributes_ = nullptr;
};
