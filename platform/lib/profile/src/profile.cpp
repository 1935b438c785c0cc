/*
 * Answers each lookup by opening and reading the initialisation file again, so edits to the file
 * show at the next call. The name is first resolved to an existing file, then the pairs of the
 * wanted section are collected, and the first pair whose key matches gives the value. A failure at
 * either step leaves the caller's default in place.
 */
#include "plat/profile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "plat/names.h"

namespace plat {
namespace fs = std::filesystem;
namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace profile {

std::optional<fs::path> resolve(const std::string& file_name) {
  std::string name = file_name;
  std::replace(name.begin(), name.end(), '\\', '/');
  fs::path path(name);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string leaf = path.filename().string();
  // Reached only when the name as given finds no regular file. The error-code overloads turn a
  // missing or unreadable directory into nullopt instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (names::iequals(it->path().filename().string(), leaf) && it->is_regular_file(ec)) return it->path();
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_section(const std::string& file_name,
                                                                             const std::string& section) {
  auto path = resolve(file_name);
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // For "[Info]" the bracket closes at index 5, so four characters from index 1 are compared.
      // A header without "]" ends the current section; a section that appears twice yields both
      // parts.
      inside = close != std::string::npos && names::iequals(trim(line.substr(1, close - 1)), section);
      continue;
    }
    std::size_t eq = line.find('=');
    // Splits at the first "=", so "a=b=c" gives "a" and "b=c".
    if (inside && eq != std::string::npos) out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace profile

DWORD GetPrivateProfileString(const char* section, const char* key, const char* default_value, char* buffer,
                              DWORD size, const char* file_name) {
  if (buffer == nullptr || size == 0) return 0;
  std::string value = default_value ? default_value : "";
  if (section && key && file_name) {
    if (auto entries = profile::read_section(file_name, section)) {
      for (const auto& [k, v] : *entries)
        if (names::iequals(k, key)) {
          value = v;
          break;
        }
    }
  }
  // The zero-size return above keeps size - 1 from wrapping around.
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(value.size(), size - 1));
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return n;
}

}  // namespace plat
