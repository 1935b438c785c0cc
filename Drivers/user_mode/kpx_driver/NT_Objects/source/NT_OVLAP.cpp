/*
 * Ties an overlapped record to an unnamed manual-reset event, whose handle goes into hEvent so
 * that a transfer started with the record signals it. The destructor closes that event, so no
 * transfer may still be using the record.
 */
#include "NT_OVLAP.h"

#include "Exception.h"
#include "NT_EVENT.h"
#include "NT_OBJ.h"
#include "NT_SEC.h"

NT_OVLAP::NT_OVLAP(const char* /*event_name*/) {
  attributes_ = new NT_SEC;
  try {
    event_ = new NT_EVENT(nullptr, TRUE, FALSE, attributes_->GetAttributes());
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the attributes are freed here.
    delete attributes_;
    throw;
  }
  hEvent = event_->GetHandle();
}

NT_OVLAP::~NT_OVLAP() {
  delete event_;
  delete attributes_;
}

int NT_OVLAP::Wait(DWORD milliseconds) {
  int result = event_->Wait(milliseconds);
  event_->Reset();
  return result;
}

void NT_OVLAP::GetResult(HANDLE file, DWORD* bytes, BOOL wait) {
  DWORD transferred = 0;
  if (!plat::GetOverlappedResult(file, this, &transferred, wait)) {
    DWORD error = plat::GetLastError();
    // The platform words "still under way" as 996 where the record was asked without waiting.
    if (error != plat::ERROR_IO_PENDING && error != plat::ERROR_IO_INCOMPLETE) ThrowWin32("NT_OVLAP", error);
    transferred = 0;
  }
  if (bytes) *bytes = transferred;
}
