// A file or device handle; INVALID_HANDLE_VALUE counts as no handle.
#pragma once
#include "NT_OBJ.h"
#include "plat/io.h"

class NT_OVLAP;

class NT_FILE : public NT_OBJ {
 public:
  NT_FILE() = default;

  void Open(const char* name, DWORD access, DWORD share_mode, plat::SECURITY_ATTRIBUTES* attributes,
            DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
  // With a record, an operation that goes on is waited for up to `wait_milliseconds`; one that
  // does not finish in time is cancelled and drained before the call throws, so the buffer and
  // the record are free again when it returns.
  void Read(void* buffer, DWORD bytes, DWORD* bytes_read, NT_OVLAP* overlapped, DWORD wait_milliseconds);
  void Write(const void* buffer, DWORD bytes, DWORD* bytes_written, NT_OVLAP* overlapped, DWORD wait_milliseconds);
  void IoControl(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size, DWORD* bytes_returned,
                 plat::OVERLAPPED* overlapped);
  void Flush();

 private:
  void Finish(DWORD* bytes, NT_OVLAP* overlapped, DWORD wait_milliseconds);
  void CancelAndDrain(plat::OVERLAPPED* overlapped, DWORD* bytes);
};
