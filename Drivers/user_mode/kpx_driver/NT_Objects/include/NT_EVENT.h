// An event, opened when the name exists (keeping its kind and state) and created otherwise.
#pragma once
#include "NT_OBJ.h"

class NT_EVENT : public NT_OBJ {
 public:
  NT_EVENT(const char* name, BOOL manual_reset, BOOL initially_signalled, plat::SECURITY_ATTRIBUTES* attributes);
  BOOL Set();
  BOOL Reset();
  void Pulse();
};
