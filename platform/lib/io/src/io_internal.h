// Pieces of the I/O facility shared by its own sources.
#pragma once
#include <memory>

#include "plat/io.h"
#include "plat/names.h"

namespace plat::io {

// A file on disk with CreateFile's dispositions. On success the last error is 0, or 183 when
// CREATE_ALWAYS / OPEN_ALWAYS found the file already there.
std::shared_ptr<IoObject> open_disk_file(const char* path, DWORD access, DWORD creation, DWORD flags,
                                         SECURITY_ATTRIBUTES* security);

}  // namespace plat::io
