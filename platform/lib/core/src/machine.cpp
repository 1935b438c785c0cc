/*
 * Maps machine names to directories under the net directory. Names lose their leading slashes and
 * are put in upper case before they are compared or joined to a path, so "\\srv1" and "SRV1" reach
 * the same root. The environment is read again at each call, so a changed variable takes effect at
 * once.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/names.h"

namespace fs = std::filesystem;

namespace plat::machine {

namespace {
std::string_view strip_backslashes(std::string_view name) {
  while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.remove_prefix(1);
  return name;
}
}  // namespace

fs::path net_root() {
  if (const char* net = std::getenv("ZARVEL_NET"); net && *net) return fs::path(net);
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return fs::path(state) / "zarvel" / "net";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "zarvel" / "net";
}

std::string local_name() {
  if (const char* name = std::getenv("ZARVEL_MACHINE"); name && *name) return names::to_upper(name);
  char host[256] = {};
  // The zeroed buffer is one byte longer than the size passed, so even a cut-off name ends in NUL.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string h(host);
  // Only the host name is cut at its first dot: "srv1.example" gives SRV1, while a name from the
  // environment keeps its dots.
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return names::to_upper(h);
}

bool is_local(const char* name) {
  if (name == nullptr) return true;
  std::string_view n = strip_backslashes(name);
  return n.empty() || n == "." || names::iequals(n, local_name());
}

std::string canonical_name(std::string_view name) {
  std::string_view n = strip_backslashes(name);
  if (n.empty() || n == ".") return local_name();
  return names::to_upper(n);
}

fs::path local_root() { return net_root() / local_name(); }

std::optional<fs::path> root_of(const char* name) {
  // The local root is returned without checking that it exists. This also takes care of ".", which
  // the check below therefore leaves out.
  if (is_local(name)) return local_root();
  std::string canon = canonical_name(name);
  // A name that could leave the net directory is no machine.
  if (canon.find_first_of("/\\") != std::string::npos || canon == ".." ) {
    SetLastError(ERROR_BAD_NETPATH);
    return std::nullopt;
  }
  fs::path root = net_root() / canon;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    SetLastError(ERROR_BAD_NETPATH);
    return std::nullopt;
  }
  return root;
}

void create_layout(const fs::path& root) {
  // The empty entry stands for the root itself.
  for (const char* sub : {"", "pipe", "dev", "ipc", "scm", "spool", "System32/drivers"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
  }
}

}  // namespace plat::machine
