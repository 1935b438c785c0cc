// A kernel-object handle with a checked wait. Every handle wrapper of the library builds on it.
#pragma once
#include "plat/types.h"

class NT_OBJ {
 public:
  NT_OBJ();  // clears the thread's last error
  ~NT_OBJ();
  NT_OBJ(const NT_OBJ&) = delete;
  NT_OBJ& operator=(const NT_OBJ&) = delete;

  void Close();
  // 1 signalled; 0 timed out, or abandoned by its owner (the caller owns the mutex all the same).
  // A failed wait throws NT_WIN32Exception.
  int Wait(DWORD milliseconds);

  HANDLE GetHandle() const { return handle; }

 protected:
  HANDLE handle = nullptr;
};

// Who reports a failure: the file-name field of the thrown exception.
[[noreturn]] void ThrowWin32(const char* file_name, DWORD error);
[[noreturn]] void ThrowLastError(const char* file_name);
