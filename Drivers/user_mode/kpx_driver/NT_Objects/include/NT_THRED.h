// A thread of the operating system.
#pragma once
#include <cstddef>

#include "NT_OBJ.h"

class NT_THRED : public NT_OBJ {
 public:
  using Routine = DWORD (*)(void* parameter);

  NT_THRED() = default;
  NT_THRED(Routine start, void* parameter, DWORD creation_flags, DWORD stack_size,
           plat::SECURITY_ATTRIBUTES* attributes);

  DWORD Suspend();                   // previous suspend count
  DWORD Resume(BOOL until_running);  // last previous suspend count
  BOOL Terminate(DWORD exit_code);

  DWORD GetId() const { return id_; }

 private:
  DWORD id_ = 0;
};
