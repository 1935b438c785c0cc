// The exception hierarchy of the driver library.
#include "Exception.h"

#include <cstring>

#include "plat/errors.h"
#include "plat/message_table.h"

namespace {

// Copies `text` into a field of `capacity` bytes, cut so that the NUL always fits.
void copy_cut(char* field, std::size_t capacity, const char* text) {
  std::size_t n = text ? std::strlen(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

// The system's text for a Win32 error in LocalAlloc memory, or NULL when it has none. The
// thread's last error is the thrower's and stays as it was.
char* system_text(DWORD error) {
  plat::LastErrorGuard keep;
  char* text = nullptr;
  if (plat::FormatMessage(plat::FORMAT_MESSAGE_FROM_SYSTEM | plat::FORMAT_MESSAGE_ALLOCATE_BUFFER |
                              plat::FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr) == 0)
    return nullptr;
  return text;
}

// The runtime library's text for an error number; 0 is "No error", the wording the system's
// callers were written against.
void runtime_text(int error_number, char* out, std::size_t capacity) {
  if (error_number == 0) {
    copy_cut(out, capacity, "No error");
    return;
  }
  char scratch[128];
  const char* text = strerror_r(error_number, scratch, sizeof scratch);
  copy_cut(out, capacity, text);
}

}  // namespace

Exception::Exception() : Exception(nullptr, 0, nullptr, 0) {}

Exception::Exception(DWORD code, DWORD reason) : Exception(nullptr, code, nullptr, reason) {}

Exception::Exception(const char* text, DWORD code, const char* file_name, DWORD reason)
    : code_(code), reason_(reason) {
  copy_cut(text_, sizeof text_, text);
  copy_cut(file_name_, sizeof file_name_, file_name);
}

const char* Exception::GetName() const { return "Exception"; }

void Exception::SetFileName(const char* file_name) { copy_cut(file_name_, sizeof file_name_, file_name); }

void Exception::SetText(const char* text) { copy_cut(text_, sizeof text_, text); }

NT_WIN32Exception::NT_WIN32Exception(const char* file_name, DWORD error) : Exception(nullptr, error, file_name, 0) {
  char* text = system_text(error);
  SetText(text);
  plat::LocalFree(text);
}

NT_WIN32Exception::NT_WIN32Exception(const NT_WIN32Exception& other) : Exception(other) {}

NT_WIN32Exception& NT_WIN32Exception::operator=(const NT_WIN32Exception& other) {
  Exception::operator=(other);
  return *this;
}

NT_WIN32Exception::~NT_WIN32Exception() { plat::LocalFree(error_text_); }

const char* NT_WIN32Exception::GetName() const { return "NT_WIN32Exception"; }

const char* NT_WIN32Exception::GetErrorText(DWORD error) {
  plat::LocalFree(error_text_);
  error_text_ = system_text(error);
  return error_text_ ? error_text_ : "";
}

MemoryException::MemoryException(const char* file_name, DWORD code, const char* text)
    : Exception(text, code, file_name, 0) {}

const char* MemoryException::GetName() const { return "MemoryException"; }

FileException::FileException(const char* text, int error_number, DWORD reason) : Exception(text, 0, nullptr, reason) {
  char name[32];
  runtime_text(error_number, name, sizeof name);
  SetFileName(name);
}

const char* FileException::GetName() const { return "FileException"; }

const char* FileException::GetErrorText(int error_number) {
  runtime_text(error_number, error_text_, sizeof error_text_);
  return error_text_;
}

QueueException::QueueException() : Exception("Qeue Exception", 0, nullptr, 0) {}
