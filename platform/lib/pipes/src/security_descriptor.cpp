/*
 * Builds a reduced form of the Win32 access lists and boils it down to one of three grants:
 * everyone, system and administrators, or nobody. A caller initialises a descriptor and an ACL,
 * adds entries and attaches the ACL; grant_of later reads the result when a pipe is created. The
 * descriptor keeps only the ACL's address, so the ACL must outlive it.
 */
#include "plat/security_descriptor.h"

#include "plat/errors.h"

namespace plat {

namespace {
SID local_system{WellKnownSid::LocalSystem};
SID administrators{WellKnownSid::Administrators};
SID everyone{WellKnownSid::Everyone};
}  // namespace

SID* sid_local_system() { return &local_system; }
SID* sid_administrators() { return &administrators; }
SID* sid_everyone() { return &everyone; }

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
  if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(descriptor ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS);
    return FALSE;
  }
  *descriptor = SECURITY_DESCRIPTOR{revision, FALSE, nullptr};
  return TRUE;
}

BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision) {
  // The size is checked but not stored: room for entries is entries.size(), however large a buffer
  // the caller announces.
  if (!acl || size < sizeof(ACL) || revision != ACL_REVISION) {
    SetLastError(acl && size < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *acl = ACL{};
  acl->revision = revision;
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, SID* sid) {
  if (!acl || !sid || revision != ACL_REVISION || acl->revision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (acl->count >= acl->entries.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  acl->entries[acl->count++] = ACCESS_ALLOWED_ACE{mask, sid->account};
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  (void)defaulted;
  if (!descriptor || descriptor->revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  descriptor->dacl_present = present;
  descriptor->dacl = present ? dacl : nullptr;
  return TRUE;
}

namespace security {

Grant grant_of(const SECURITY_ATTRIBUTES* attributes) {
  if (!attributes || !attributes->lpSecurityDescriptor) return Grant::everyone;
  auto* descriptor = static_cast<const Descriptor*>(attributes->lpSecurityDescriptor);
  // A missing list and an empty one are opposites: no DACL admits everyone, while a present DACL
  // without entries falls through the loop to nobody.
  if (!descriptor->dacl_present || !descriptor->dacl) return Grant::everyone;
  bool anyone = false;
  for (DWORD i = 0; i < descriptor->dacl->count; ++i) {
    const auto& entry = descriptor->dacl->entries[i];
    // An entry with no rights grants nothing, so a list holding just Everyone with mask 0 ends as
    // nobody.
    if (entry.mask == 0) continue;
    if (entry.account == WellKnownSid::Everyone) return Grant::everyone;
    anyone = true;
  }
  return anyone ? Grant::system_admins : Grant::nobody;
}

SECURITY_ATTRIBUTES* service_attributes() {
  // Built once, on the first call, and never freed, so the returned pointer stays valid until the
  // process ends.
  static SECURITY_ATTRIBUTES* attributes = [] {
    auto* acl = new ACL;
    auto* descriptor = new SECURITY_DESCRIPTOR;
    InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(acl, sizeof *acl, ACL_REVISION);
    // Needs InitializeAcl first, since the ACL's revision is checked here. Neither entry names
    // Everyone, so grant_of yields system_admins.
    AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_local_system());
    AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_administrators());
    SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
  }();
  return attributes;
}

}  // namespace security
}  // namespace plat
