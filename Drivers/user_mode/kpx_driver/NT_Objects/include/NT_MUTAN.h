// A mutex, opened when the name exists and created otherwise.
#pragma once
#include "NT_OBJ.h"

class NT_MUTAN : public NT_OBJ {
 public:
  // Initial ownership applies only when this call creates the mutex.
  NT_MUTAN(const char* name, plat::SECURITY_ATTRIBUTES* attributes, BOOL initial_owner);
  BOOL Release();
};
