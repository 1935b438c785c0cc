// Object names as the system writes them: "\\.\pipe\VLT_ZRV", "\\SRV1\Pipe\X", "\\.\TAVRIX".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace plat::names {

struct UncName {
  std::string machine;  // as written ("." for the local machine)
  bool is_pipe = false; // "\\m\pipe\name" (any case of "pipe")
  std::string name;     // the pipe or device name, as written
};

// Parses "\\machine\pipe\name" and "\\machine\name" (devices). Forward slashes are accepted too.
std::optional<UncName> parse_unc(std::string_view path);

// Case-insensitive ASCII comparison and folding.
bool iequals(std::string_view a, std::string_view b);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// A file name for an object name that is safe inside one directory: case folded to lower case
// when fold is set, and any '/', NUL or leading '.' escaped, so a name never leaves its directory.
std::string file_name_for(std::string_view object_name, bool fold_case);

}  // namespace plat::names
