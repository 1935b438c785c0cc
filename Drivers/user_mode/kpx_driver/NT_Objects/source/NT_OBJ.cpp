// The handle base: close and a checked wait.
#include "NT_OBJ.h"

#include "Exception.h"
#include "plat/sync.h"

void ThrowWin32(const char* file_name, DWORD error) { throw NT_WIN32Exception(file_name, error); }

void ThrowLastError(const char* file_name) { ThrowWin32(file_name, plat::GetLastError()); }

NT_OBJ::NT_OBJ() { plat::SetLastError(0); }

NT_OBJ::~NT_OBJ() { Close(); }

void NT_OBJ::Close() {
  if (handle != nullptr && handle != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle);
  handle = nullptr;
}

int NT_OBJ::Wait(DWORD milliseconds) {
  DWORD result = plat::WaitForSingleObject(handle, milliseconds);
  if (result == plat::WAIT_OBJECT_0) return 1;
  if (result == plat::WAIT_FAILED) ThrowLastError("NT_OBJ");
  return 0;  // timed out, or abandoned and now owned by the caller
}
