// A reference to a loaded module, released with FreeLibrary.
#pragma once
#include "plat/types.h"

class ModuleHolder {
 public:
  explicit ModuleHolder(HMODULE module = nullptr) : module_(module) {}
  ~ModuleHolder() { Release(); }
  ModuleHolder(const ModuleHolder&) = delete;
  ModuleHolder& operator=(const ModuleHolder&) = delete;

  HMODULE Get() const { return module_; }
  void Release();

 private:
  HMODULE module_;
};
