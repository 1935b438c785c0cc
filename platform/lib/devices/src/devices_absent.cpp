// Devices in a build without the I/O facility: every name is absent.
#include <filesystem>
#include <memory>
#include <string_view>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {
class IoObject;
namespace devices {

std::shared_ptr<IoObject> open(const std::filesystem::path&, std::string_view, DWORD, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace devices
}  // namespace plat
