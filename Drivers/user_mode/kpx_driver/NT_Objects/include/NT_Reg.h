// A registry key. Failures throw NT_WIN32Exception with the registry's result code.
#pragma once
#include "plat/registry.h"
#include "plat/types.h"

class NT_Reg {
 public:
  NT_Reg() = default;
  NT_Reg(const char* sub_key, HKEY root, const char* class_name, DWORD options, DWORD access,
         plat::SECURITY_ATTRIBUTES* attributes);
  ~NT_Reg();
  NT_Reg(const NT_Reg&) = delete;
  NT_Reg& operator=(const NT_Reg&) = delete;

  // REG_CREATED_NEW_KEY (1) or REG_OPENED_EXISTING_KEY (2).
  DWORD Create(const char* sub_key, HKEY root, const char* class_name, DWORD options, DWORD access,
               plat::SECURITY_ATTRIBUTES* attributes);
  void Open(const char* sub_key, HKEY root, DWORD access);
  // Strings (REG_SZ, REG_EXPAND_SZ) are stored with their NUL whatever size is given.
  LONG SetValue(const char* value_name, const void* data, DWORD type, DWORD size);
  LONG SetDword(const char* value_name, DWORD value);
  // The value in a new buffer (delete[]) with two zero bytes after the data; a REG_EXPAND_SZ
  // naming a set variable comes back expanded. NULL when the expansion could not be allocated.
  char* Query(const char* value_name, DWORD* type, DWORD* size);
  // A number: TRUE with *value when the value is a REG_DWORD of at least 4 bytes (its first 4).
  // A value of any other type or size counts as missing (FALSE), so text or a short binary is
  // never read as a number; a missing value and a failed read give FALSE too. Never throws.
  BOOL QueryDword(const char* value_name, DWORD* value);
  // Value number `index`: its name and data in new buffers (delete[]).
  char* Enumerate(DWORD index, char** name, DWORD* type, DWORD* size);
  void Close();

  HKEY GetKey() const { return key_; }

 private:
  HKEY key_ = nullptr;
};
