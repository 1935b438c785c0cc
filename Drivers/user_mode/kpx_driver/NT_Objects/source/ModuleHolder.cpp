/*
 * Frees the module once; clearing the handle makes a repeated release do nothing.
 */
#include "ModuleHolder.h"

#include "plat/modules.h"

void ModuleHolder::Release() {
  if (module_ != nullptr) plat::FreeLibrary(module_);
  module_ = nullptr;
}
