// Security attributes for the driver library's named objects: a descriptor that grants full
// access to LocalSystem and the Administrators and to nobody else, with inheritable handles.
// The object is the attributes record itself, so it can be handed to any creation call.
#pragma once
#include "plat/security_descriptor.h"
#include "plat/types.h"

class NT_SEC {
 public:
  NT_SEC();
  ~NT_SEC();
  NT_SEC(const NT_SEC&) = delete;
  NT_SEC& operator=(const NT_SEC&) = delete;

  plat::SECURITY_ATTRIBUTES* GetAttributes() { return &attributes_; }

 private:
  void Free();

  plat::SECURITY_ATTRIBUTES attributes_;  // first member: the object's address is the record's
  plat::ACL* acl_ = nullptr;              // the descriptor points at it
};

// The attributes an owner hands to the named objects it creates: up to 30 of its own, then the
// first one again.
class NT_SECPOOL {
 public:
  static constexpr WORD kCapacity = 30;

  NT_SECPOOL() = default;
  ~NT_SECPOOL();
  NT_SECPOOL(const NT_SECPOOL&) = delete;
  NT_SECPOOL& operator=(const NT_SECPOOL&) = delete;

  NT_SEC* Take();

 private:
  WORD count_ = 0;
  NT_SEC* held_[kCapacity] = {};
};
