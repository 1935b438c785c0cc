// Security attributes of the library's named objects, in the form every facility of the
// platform reads as "LocalSystem and Administrators only".
#include "NT_SEC.h"

#include <new>

#include "NT_OBJ.h"
#include "plat/message_table.h"

NT_SEC::NT_SEC() {
  attributes_.nLength = sizeof(plat::SECURITY_ATTRIBUTES);
  attributes_.bInheritHandle = TRUE;
  // Both blocks come from LocalAlloc because Free() returns them with LocalFree. The placement new
  // further down only constructs objects in this memory and allocates nothing.
  void* descriptor_memory = plat::LocalAlloc(plat::LPTR, sizeof(plat::SECURITY_DESCRIPTOR));
  void* acl_memory = descriptor_memory ? plat::LocalAlloc(plat::LPTR, sizeof(plat::ACL)) : nullptr;
  if (acl_memory == nullptr) {
    // The code is saved first, since the clean-up call may overwrite the thread's last error.
    DWORD error = plat::GetLastError();
    plat::LocalFree(descriptor_memory);
    ThrowWin32("NT_SEC", error);
  }
  auto* descriptor = new (descriptor_memory) plat::SECURITY_DESCRIPTOR{};
  acl_ = new (acl_memory) plat::ACL{};
  attributes_.lpSecurityDescriptor = descriptor;
  // The order matters: descriptor and list are initialised before entries are added and the list
  // is attached. The chain stops at the first failure, so the last error belongs to that call.
  if (!plat::InitializeSecurityDescriptor(descriptor, plat::SECURITY_DESCRIPTOR_REVISION) ||
      !plat::InitializeAcl(acl_, sizeof(plat::ACL), plat::ACL_REVISION) ||
      !plat::AddAccessAllowedAce(acl_, plat::ACL_REVISION, plat::GENERIC_ALL, plat::sid_local_system()) ||
      !plat::AddAccessAllowedAce(acl_, plat::ACL_REVISION, plat::GENERIC_ALL, plat::sid_administrators()) ||
      !plat::SetSecurityDescriptorDacl(descriptor, TRUE, acl_, FALSE)) {
    DWORD error = plat::GetLastError();
    // A constructor that throws gets no destructor call, so the blocks must be released here.
    Free();
    ThrowWin32("NT_SEC", error);
  }
}

NT_SEC::~NT_SEC() { Free(); }

void NT_SEC::Free() {
  plat::LocalFree(attributes_.lpSecurityDescriptor);
  plat::LocalFree(acl_);
  attributes_.lpSecurityDescriptor = nullptr;
  acl_ = nullptr;
}

NT_SECPOOL::~NT_SECPOOL() {
  while (count_ > 0) delete held_[--count_];
}

// The pool keeps ownership, so callers must not delete the result. Once kCapacity objects exist,
// further calls share the first one.
NT_SEC* NT_SECPOOL::Take() {
  if (count_ == kCapacity) return held_[0];
  // The count rises only after construction has succeeded, so a throwing NT_SEC leaves no slot for
  // the destructor to delete wrongly.
  held_[count_] = new NT_SEC;
  return held_[count_++];
}
