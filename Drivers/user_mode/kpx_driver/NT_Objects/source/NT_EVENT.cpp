#include "NT_EVENT.h"

#include "plat/sync.h"

NT_EVENT::NT_EVENT(const char* name, BOOL manual_reset, BOOL initially_signalled,
                   plat::SECURITY_ATTRIBUTES* attributes) {
  // An unnamed event cannot be opened; asking would only leave a misleading last error.
  if (name != nullptr) handle = plat::OpenEvent(plat::EVENT_ALL_ACCESS, TRUE, name);
  if (handle == nullptr) handle = plat::CreateEvent(attributes, manual_reset, initially_signalled, name);
  if (handle == nullptr) ThrowLastError("NT_EVENT");
}

BOOL NT_EVENT::Set() { return plat::SetEvent(handle); }

BOOL NT_EVENT::Reset() { return plat::ResetEvent(handle); }

void NT_EVENT::Pulse() {
  if (!plat::PulseEvent(handle)) ThrowLastError("NT_EVENT");
}
