// Security descriptors as the system builds them: a DACL of access-allowed entries for
// well-known accounts. The layer enforces only what this platform can tell apart: whether an
// object is open to everyone, to LocalSystem and the Administrators (uid 0 and the machine's
// admin group, see plat/security.h), or to nobody.
//
//   Service security attributes (LocalSystem and Administrators only):
//     plat::SECURITY_DESCRIPTOR sd;  plat::ACL acl;
//     InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
//     InitializeAcl(&acl, sizeof acl, ACL_REVISION);
//     AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_ALL, plat::sid_local_system());
//     AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_ALL, plat::sid_administrators());
//     SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
//     SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
//   or in one step: plat::security::service_attributes() (built once, lives as long as the process).
//
//   Everyone (a NULL DACL): SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE), or no
//   attributes at all.
//
// The descriptor and its ACL must outlive every object created with them (the descriptor keeps
// a pointer to the ACL, as on Windows).
#pragma once
#include <array>

#include "plat/types.h"

namespace plat {

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;

enum class WellKnownSid : DWORD { LocalSystem = 18, Administrators = 544, Everyone = 1 };

struct SID {
  WellKnownSid account;
};

// The accounts the system names.
SID* sid_local_system();
SID* sid_administrators();
SID* sid_everyone();

struct ACCESS_ALLOWED_ACE {
  DWORD mask = 0;
  WellKnownSid account = WellKnownSid::Everyone;
};

struct ACL {
  DWORD revision = 0;
  DWORD count = 0;
  std::array<ACCESS_ALLOWED_ACE, 8> entries{};
};

struct SECURITY_DESCRIPTOR {
  DWORD revision = 0;
  BOOL dacl_present = FALSE;
  const ACL* dacl = nullptr;  // present and NULL: everyone has access
};

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision);
// A full ACL fails with 122 (ERROR_INSUFFICIENT_BUFFER), a NULL SID with 87.
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, SID* sid);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* dacl, BOOL defaulted);

namespace security {

using Descriptor = SECURITY_DESCRIPTOR;

enum class Grant {
  everyone,        // no attributes, no descriptor, no DACL or a NULL DACL, or an Everyone entry
  system_admins,   // only LocalSystem and/or Administrators entries
  nobody,          // an empty DACL
};

// What a caller's attributes grant. SECURITY_ATTRIBUTES::lpSecurityDescriptor is a Descriptor*.
Grant grant_of(const SECURITY_ATTRIBUTES* attributes);

// The service security attributes: LocalSystem and Administrators only, inheritable handles.
// Built once per process; never freed.
SECURITY_ATTRIBUTES* service_attributes();

}  // namespace security
}  // namespace plat
