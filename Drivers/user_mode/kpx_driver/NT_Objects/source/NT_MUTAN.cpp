/*
 * Opens the mutex by name, creates it when the open fails, and throws only when both fail; Release
 * returns its result instead.
 */
#include "NT_MUTAN.h"

#include "plat/sync.h"

NT_MUTAN::NT_MUTAN(const char* name, plat::SECURITY_ATTRIBUTES* attributes, BOOL initial_owner) {
  handle = plat::OpenMutex(plat::MUTEX_ALL_ACCESS, TRUE, name);
  if (handle == nullptr) handle = plat::CreateMutex(attributes, initial_owner, name);
  if (handle == nullptr) ThrowLastError("NT_MUTAN");
}

BOOL NT_MUTAN::Release() { return plat::ReleaseMutex(handle); }
