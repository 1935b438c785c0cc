// Who counts as "LocalSystem or Administrators" on a machine: uid 0 and the members of the
// machine's admin group (platform setting "AdminGroup", default "zarvel-admin"; a group that
// does not exist on the host has no members).
#pragma once
#include <sys/types.h>

#include <filesystem>

namespace plat::security {

// The calling process (effective uid and groups).
bool caller_is_admin(const std::filesystem::path& machine_root);
// A peer known by its credentials (SO_PEERCRED of a Unix socket).
bool peer_is_admin(const std::filesystem::path& machine_root, uid_t uid, gid_t gid, pid_t pid);
// A peer known only by its user (the owner of a socket): uid 0, or a user whose groups in the
// user database include the admin group.
bool user_is_admin(const std::filesystem::path& machine_root, uid_t uid);
// The group id that named objects and their files are given (mode 0660), if the group exists.
bool admin_gid(const std::filesystem::path& machine_root, gid_t* gid);

}  // namespace plat::security
