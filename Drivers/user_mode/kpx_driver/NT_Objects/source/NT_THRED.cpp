/*
 * Starts a thread and controls it through the handle obtained at construction, turning failed
 * creation, suspension and resumption into exceptions while Terminate only returns the platform's
 * result.
 */
#include "NT_THRED.h"

#include "plat/sync.h"

namespace {
constexpr DWORD kFailed = 0xFFFFFFFFu;
}

NT_THRED::NT_THRED(Routine start, void* parameter, DWORD creation_flags, DWORD stack_size,
                   plat::SECURITY_ATTRIBUTES* attributes) {
  handle = plat::CreateThread(attributes, stack_size, start, parameter, creation_flags, &id_);
  if (handle == nullptr) ThrowLastError("NT_THRED");
}

DWORD NT_THRED::Suspend() {
  DWORD previous = plat::SuspendThread(handle);
  if (previous == kFailed) ThrowLastError("NT_THRED");
  return previous;
}

// With until_running set, a thread suspended three times yields 3, 2 and 1. A previous count of 1
// means that this call let it run, so the loop ends there.
DWORD NT_THRED::Resume(BOOL until_running) {
  DWORD previous;
  do {
    previous = plat::ResumeThread(handle);
    if (previous == kFailed) ThrowLastError("NT_THRED");
  } while (until_running && previous > 1);
  return previous;
}

BOOL NT_THRED::Terminate(DWORD exit_code) { return plat::TerminateThread(handle, exit_code); }
