// Device names reach the devices facility when it is part of the build.
#include "io_internal.h"
#include "plat/machine.h"

#ifdef ZARVEL_HAVE_DEVICES
#include "plat/devices.h"
#endif

namespace plat::io {

std::shared_ptr<IoObject> open_device(const names::UncName& name, DWORD access, DWORD flags) {
  auto root = machine::root_of(name.machine.c_str());
  if (!root) return nullptr;  // 53 from the machine model
#ifdef ZARVEL_HAVE_DEVICES
  return devices::open(*root, name.name, access, flags);
#else
  (void)access;
  (void)flags;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
#endif
}

}  // namespace plat::io
