#include "NT_MFILE.h"

#include "plat/sync.h"

NT_MFILE::NT_MFILE(const char* name, DWORD maximum_size_high, DWORD maximum_size_low, const char* file_name,
                   plat::SECURITY_ATTRIBUTES* attributes, DWORD protection) {
  if (file_name != nullptr)
    file_.Open(file_name, plat::GENERIC_READ | plat::GENERIC_WRITE, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
               nullptr, plat::OPEN_ALWAYS, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE backing = file_name != nullptr ? file_.GetHandle() : plat::INVALID_HANDLE_VALUE;
  // The caller reads the last error next (183: an existing mapping was opened), so nothing
  // may run after the creation call on success.
  handle = plat::CreateFileMapping(backing, attributes, protection, maximum_size_high, maximum_size_low, name);
  if (handle == nullptr) ThrowLastError("NT_MFILE");
}

void* NT_MFILE::MapView(DWORD access, DWORD offset_high, DWORD offset_low, DWORD bytes) {
  void* view = plat::MapViewOfFile(handle, access, offset_high, offset_low, bytes);
  if (view == nullptr) ThrowLastError("NT_MFILE");
  return view;
}

BOOL NT_MFILE::Unmap(void* address) { return plat::UnmapViewOfFile(address); }
