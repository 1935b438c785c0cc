// Devices of a machine: not served yet, every name is absent.
#include <filesystem>
#include <memory>
#include <string_view>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {
class IoObject;
namespace devices {

std::shared_ptr<IoObject> open(const std::filesystem::path& machine_root, std::string_view name,
                               DWORD access, DWORD flags) {
  (void)machine_root;
  (void)name;
  (void)access;
  (void)flags;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace devices
}  // namespace plat
