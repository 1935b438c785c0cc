// Devices: "\\.\NAME" reaches <root>/dev/NAME (case-insensitive), a Unix seqpacket socket served
// by a simulator, with a small framed protocol (open with access, read, write, device control).
#pragma once
#include <filesystem>
#include <memory>
#include <string_view>

#include "plat/io.h"

namespace plat::devices {

// Opens device `name` of the machine at `root`. Absent -> nullptr with last error 2.
// CreateFile calls this for "\\m\NAME" names.
std::shared_ptr<IoObject> open(const std::filesystem::path& machine_root, std::string_view name,
                               DWORD access, DWORD flags);

}  // namespace plat::devices
