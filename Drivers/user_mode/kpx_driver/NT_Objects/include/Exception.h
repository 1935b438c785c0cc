// The failures of the driver library, thrown by value and caught by reference. Catch sites end
// with a failure value or a fixed diagnostic line; they do not read the fields, which exist for
// the thrower's record and for tests.
#pragma once
#include "plat/types.h"

class Exception {
 public:
  Exception();
  Exception(DWORD code, DWORD reason);
  // A NULL text or file name leaves that field empty; longer texts are cut to fit their field.
  Exception(const char* text, DWORD code, const char* file_name, DWORD reason);
  virtual ~Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  virtual const char* GetName() const;

  const char* FileName() const { return file_name_; }
  const char* Text() const { return text_; }
  DWORD Code() const { return code_; }
  DWORD Reason() const { return reason_; }

 protected:
  void SetFileName(const char* file_name);
  void SetText(const char* text);

 private:
  char file_name_[32];
  char text_[64];
  DWORD code_;
  DWORD reason_;
};

// A failed operating-system call: the source file that threw and the Win32 error, with the
// system's text for that error.
class NT_WIN32Exception : public Exception {
 public:
  NT_WIN32Exception(const char* file_name, DWORD error);
  // A copy takes the four fields; the text buffer of GetErrorText stays with its owner.
  NT_WIN32Exception(const NT_WIN32Exception& other);
  NT_WIN32Exception& operator=(const NT_WIN32Exception& other);
  ~NT_WIN32Exception() override;

  const char* GetName() const override;
  // The system's text for `error`, valid until the next call or the exception's end; "" when
  // the system has no text for it.
  virtual const char* GetErrorText(DWORD error);

 private:
  char* error_text_ = nullptr;  // LocalAlloc memory from FormatMessage
};

class MemoryException : public Exception {
 public:
  MemoryException(const char* file_name, DWORD code, const char* text);
  const char* GetName() const override;
};

// A failed transfer of a device file; the file-name field holds the runtime library's text for
// the error number.
class FileException : public Exception {
 public:
  FileException(const char* text, int error_number, DWORD reason);
  const char* GetName() const override;
  // The runtime library's text for an error number ("No error" for 0); valid until the next call.
  virtual const char* GetErrorText(int error_number);

 private:
  char error_text_[128] = {};
};

class QueueException : public Exception {
 public:
  QueueException();
};
