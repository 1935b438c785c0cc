// Files and devices: reads and writes that wait a bounded time for an overlapped transfer.
#include "NT_FILE.h"

#include "NT_OVLAP.h"
#include "plat/sync.h"

void NT_FILE::Open(const char* name, DWORD access, DWORD share_mode, plat::SECURITY_ATTRIBUTES* attributes,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) {
  Close();
  handle = plat::CreateFile(name, access, share_mode, attributes, creation_disposition, flags_and_attributes,
                            template_file);
  if (handle == plat::INVALID_HANDLE_VALUE) {
    handle = nullptr;
    ThrowLastError("NT_FILE");
  }
}

void NT_FILE::Read(void* buffer, DWORD bytes, DWORD* bytes_read, NT_OVLAP* overlapped, DWORD wait_milliseconds) {
  if (plat::ReadFile(handle, buffer, bytes, bytes_read, overlapped)) return;
  DWORD error = plat::GetLastError();
  // A message longer than the buffer: the buffer holds its first part.
  if (error == plat::ERROR_MORE_DATA && ((bytes_read && *bytes_read > 0) || overlapped)) return;
  if (error != plat::ERROR_IO_PENDING || overlapped == nullptr) ThrowWin32("NT_FILE", error);
  Finish(bytes_read, overlapped, wait_milliseconds);
}

void NT_FILE::Write(const void* buffer, DWORD bytes, DWORD* bytes_written, NT_OVLAP* overlapped,
                    DWORD wait_milliseconds) {
  if (plat::WriteFile(handle, buffer, bytes, bytes_written, overlapped)) return;
  DWORD error = plat::GetLastError();
  if (error != plat::ERROR_IO_PENDING || overlapped == nullptr) ThrowWin32("NT_FILE", error);
  Finish(bytes_written, overlapped, wait_milliseconds);
}

// A transfer under way: wait for it; if time runs out, take it back before throwing.
void NT_FILE::Finish(DWORD* bytes, NT_OVLAP* overlapped, DWORD wait_milliseconds) {
  if (overlapped->Wait(wait_milliseconds)) {
    overlapped->GetResult(handle, bytes, FALSE);
    return;
  }
  DWORD error = plat::GetLastError();
  CancelAndDrain(overlapped, bytes);
  // It may have finished between the time-out and the cancel: then it is a success.
  if (static_cast<DWORD>(overlapped->Internal) == 0) return;
  ThrowWin32("NT_FILE", error);
}

// Cancels the handle's transfer and waits until the platform has let go of the record and the
// buffer (it answers at once for a transfer that is already over).
void NT_FILE::CancelAndDrain(plat::OVERLAPPED* overlapped, DWORD* bytes) {
  plat::LastErrorGuard keep;
  plat::CancelIo(handle);
  DWORD transferred = 0;
  plat::GetOverlappedResult(handle, overlapped, &transferred, TRUE);
  if (bytes) *bytes = static_cast<DWORD>(overlapped->Internal) == 0 ? transferred : 0;
}

void NT_FILE::IoControl(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
                        DWORD* bytes_returned, plat::OVERLAPPED* overlapped) {
  if (plat::DeviceIoControl(handle, code, input, input_size, output, output_size, bytes_returned, overlapped))
    return;
  DWORD error = plat::GetLastError();
  // The call counts as failed even when it goes on; it must not go on into the caller's buffers.
  if (error == plat::ERROR_IO_PENDING && overlapped) CancelAndDrain(overlapped, nullptr);
  ThrowWin32("NT_FILE", error);
}

void NT_FILE::Flush() {
  if (!plat::FlushFileBuffers(handle)) ThrowLastError("NT_FILE");
}
