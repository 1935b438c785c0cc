// The initialisation file reader (plat/profile.h) over an arbitrary file. Input: byte 0 is the
// caller's buffer size (0 to 255), the rest is the file. The sections the file names, and
// "info" (up to 8), are read whole; each of their first 8 keys must then give, through GetPrivateProfileString, the
// value of its first entry, cut to the buffer and terminated, and a missing key the default.
// The file is named in another case than it is stored in, as a program that writes ".\FILE.INI"
// finds "file.ini".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "plat/names.h"
#include "plat/profile.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostLookedUp = 8;  // sections, and keys of each

const fs::path& Folder() {
  static const fs::path* folder = [] {
    char name[] = "/tmp/fuzz_profile_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return new fs::path(name);  // lives to process end: no teardown under libFuzzer
  }();
  return *folder;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The names of the file's "[...]" lines, as a reader of the file would write them.
std::set<std::string> SectionNames(const std::string& text) {
  std::set<std::string> names{"info"};
  std::size_t at = 0;
  while ((at = text.find('[', at)) != std::string::npos) {
    std::size_t close = text.find_first_of("]\n", at);
    if (close == std::string::npos) break;
    names.insert(text.substr(at + 1, close - at - 1));
    at = close;
  }
  return names;
}

// What GetPrivateProfileString gives for `expected` into a buffer of `capacity`.
void CheckLookup(const std::string& section, const std::string& key, const std::string& expected, DWORD capacity,
                 const std::string& file) {
  std::vector<char> out(capacity ? capacity : 1, 'x');
  out.shrink_to_fit();
  const char* fallback = "fallback";
  DWORD n = plat::GetPrivateProfileString(section.c_str(), key.c_str(), fallback, capacity ? out.data() : nullptr,
                                          capacity, file.c_str());
  if (capacity == 0) {
    Check(n == 0);
    return;
  }
  const std::size_t want = std::min<std::size_t>(expected.size(), capacity - 1);
  Check(n == want && out[n] == '\0' && std::memcmp(out.data(), expected.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const DWORD capacity = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    // A new file each time: truncating one whose data is not yet on disk makes the file
    // system write it out first, which would be most of the time spent here.
    std::filesystem::remove(Folder() / "fuzz.ini");
    std::ofstream out(Folder() / "fuzz.ini", std::ios::binary);
    out << text;
    Check(static_cast<bool>(out));
  }
  const std::string file = (Folder() / "FUZZ.INI").string();
  // Each look-up reads the whole file: a few sections and keys of each are enough.
  std::size_t sections = 0;
  for (const std::string& section : SectionNames(text)) {
    if (section.find('\0') != std::string::npos) continue;  // no caller can name it
    if (++sections > kMostLookedUp) break;
    auto entries = plat::profile::read_section(file, section);
    Check(entries.has_value());
    std::vector<std::string> seen;
    for (const auto& [key, value] : *entries) {
      Check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
      if (key.find('\0') != std::string::npos || seen.size() >= kMostLookedUp) continue;
      bool first = true;
      for (const auto& earlier : seen) first = first && !plat::names::iequals(earlier, key);
      seen.push_back(key);
      if (first) CheckLookup(section, key, value, capacity, file);
    }
    CheckLookup(section, "no such key \x01", "fallback", capacity, file);
  }
  return 0;
}
