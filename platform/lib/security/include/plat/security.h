// Who counts as "LocalSystem or Administrators" on a machine: uid 0 and the members of the
// machine's admin group, which the caller names (the machine's setting, settings::admin_group in
// plat/registry.h). A group that does not exist on the host has no members.
#pragma once
#include <sys/types.h>

#include <string>

namespace plat::security {

// The calling process (effective uid and groups).
bool caller_is_admin(const std::string& admin_group);
// A peer known by its credentials (SO_PEERCRED of a Unix socket).
bool peer_is_admin(const std::string& admin_group, uid_t uid, gid_t gid, pid_t pid);
// A peer known only by its user (the owner of a socket): uid 0, or a user whose groups in the
// user database include the admin group.
bool user_is_admin(const std::string& admin_group, uid_t uid);
// The group id that named objects and their files are given (mode 0660), if the group exists.
bool admin_gid(const std::string& admin_group, gid_t* gid);

}  // namespace plat::security
