// A file mapping, opened when the name exists (keeping its size) and created otherwise; the
// last error after construction tells which (183 when it existed).
#pragma once
#include <cstddef>

#include "NT_FILE.h"
#include "NT_OBJ.h"

class NT_MFILE : public NT_OBJ {
 public:
  // Without a backing file name the mapping lives in the paging file.
  NT_MFILE(const char* name, DWORD maximum_size_high, DWORD maximum_size_low, const char* file_name,
           plat::SECURITY_ATTRIBUTES* attributes, DWORD protection);

  void* MapView(DWORD access, DWORD offset_high, DWORD offset_low, DWORD bytes);
  BOOL Unmap(void* address);

 private:
  NT_FILE file_;
};
