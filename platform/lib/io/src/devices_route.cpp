// Device names reach the devices facility.
#include "io_internal.h"
#include "plat/devices.h"
#include "plat/machine.h"

namespace plat::io {

std::shared_ptr<IoObject> open_device(const names::UncName& name, DWORD access, DWORD flags) {
  auto root = machine::root_of(name.machine.c_str());
  if (!root) return nullptr;  // 53 from the machine model
  return devices::open(*root, name.name, access, flags);
}

}  // namespace plat::io
