// Initialisation files ("[section]" lines and "key=value" lines; ";" starts a comment line).
// Section and key names match ignoring case; the file name's last part matches ignoring case as
// well, so ".\ANYCount.ini" finds "anycount.ini". Relative names are read from the current
// directory; "\" separates directories like "/".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plat/types.h"

namespace plat {

// Copies the value of `key` in `section` (or `default_value` when the file, section or key is
// missing) into `buffer`, cut to size - 1 characters and terminated; returns the characters
// copied without the NUL.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* default_value, char* buffer,
                              DWORD size, const char* file_name);

namespace profile {
// The file a profile name refers to, if it exists.
std::optional<std::filesystem::path> resolve(const std::string& file_name);
// Every key and value of `section` in file order (values with surrounding blanks removed);
// nullopt when the file cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> read_section(const std::string& file_name,
                                                                             const std::string& section);
}  // namespace profile
}  // namespace plat
