/*
 * Parses, compares and folds object names, and turns them into file names. Characters pass through
 * unsigned char before the ctype calls, which are undefined for negative values.
 */
#include <cctype>

#include "plat/names.h"

namespace plat::names {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "\\SRV1\Pipe\X" gives machine SRV1, then "Pipe" matches in any case and leaves the name X.
// "\\.\TAVRIX" has no second separator, so it is a device. "\\m\pipe" is likewise a device named
// "pipe", but "\\m\pipe\" has an empty name and fails.
std::optional<UncName> parse_unc(std::string_view path) {
  if (path.size() < 3 || !is_sep(path[0]) || !is_sep(path[1])) return std::nullopt;
  path.remove_prefix(2);
  auto sep = path.find_first_of("\\/");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UncName out;
  out.machine = std::string(path.substr(0, sep));
  std::string_view rest = path.substr(sep + 1);
  auto sep2 = rest.find_first_of("\\/");
  if (sep2 != std::string_view::npos && iequals(rest.substr(0, sep2), "pipe")) {
    out.is_pipe = true;
    rest = rest.substr(sep2 + 1);
  }
  if (rest.empty()) return std::nullopt;
  out.name = std::string(rest);
  return out;
}

std::string file_name_for(std::string_view object_name, bool fold_case) {
  std::string out;
  out.reserve(object_name.size());
  for (std::size_t i = 0; i < object_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(object_name[i]);
    // '%' is escaped as well, so an escaped name can't be confused with a literal one: "a/b"
    // becomes "a%2fb", while "a%2fb" becomes "a%252fb". A dot matters only in front, where it
    // could form "." or "..".
    bool escape = c == '/' || c == '%' || c == 0 || (i == 0 && c == '.');
    if (escape) {
      static const char* hex = "0123456789abcdef";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += fold_case ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    }
  }
  if (out.empty()) out = "%00";
  return out;
}

}  // namespace plat::names
