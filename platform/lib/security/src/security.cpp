#include "plat/security.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plat::security {

namespace {

bool lookup_group(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

// Supplementary groups of a user as the user database lists them (with the primary group).
bool user_in_group(uid_t uid, gid_t primary, gid_t wanted) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(found->pw_name, primary, groups.data(), &count) < 0 && count < 65536)
    groups.resize(static_cast<std::size_t>(count));
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

}  // namespace

bool admin_gid(const std::string& admin_group, gid_t* gid) { return lookup_group(admin_group, gid); }

bool caller_is_admin(const std::string& admin_group) {
  if (geteuid() == 0) return true;
  gid_t gid;
  if (!admin_gid(admin_group, &gid)) return false;
  if (getegid() == gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = getgroups(count, groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool peer_is_admin(const std::string& admin_group, uid_t uid, gid_t gid, pid_t /*pid*/) {
  if (uid == 0) return true;
  gid_t admin;
  if (!admin_gid(admin_group, &admin)) return false;
  // The peer's own process may have dropped groups since; the user database is what is known
  // for certain about a peer, and a pid can be reused, so it is not consulted.
  return gid == admin || user_in_group(uid, gid, admin);
}

bool user_is_admin(const std::string& admin_group, uid_t uid) {
  if (uid == 0) return true;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  return peer_is_admin(admin_group, uid, found->pw_gid, 0);
}

}  // namespace plat::security
