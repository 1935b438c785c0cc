// Compressed files of an installation source (names ending in "_", such as "ZrvDll.DL_"): one
// gzip member (RFC 1952: deflate with a CRC-32 and the length of the original), written by
// zlib. `gzip -dc` reads them too. The expand tool turns them back into the original; the build
// makes them with the compress tool.
#pragma once
#include <filesystem>
#include <string>

#include "plat/types.h"

namespace expand {

// Compresses `source` into `target`. Returns 0 or the Win32 error; *message says what failed.
DWORD compress_file(const std::filesystem::path& source, const std::filesystem::path& target, std::string* message);

// Expands the compressed file `source` into `target`, which is replaced only once the whole
// original has been written and its CRC and length checked (a file that is not compressed, is
// cut short or damaged, or has data after its end gives 13 and leaves `target` as it was).
DWORD expand_file(const std::filesystem::path& source, const std::filesystem::path& target, std::string* message);

}  // namespace expand
