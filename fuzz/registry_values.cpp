// The registry's value readers over whatever another program stored: RegQuery (string and
// DWORD forms), RegGetMultiSz and the platform's own readers. Input: byte 0 picks the stored
// type, byte 1 the caller's string buffer size (0 to 255); the rest is the value's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "zrv/common.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Fuzz";
constexpr const char* kValue = "Value";

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  HKEY key = nullptr;
  Setting() {
    if (plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kKey, &key) != plat::ERROR_SUCCESS) std::abort();
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const DWORD kTypes[] = {plat::REG_SZ,        plat::REG_EXPAND_SZ, plat::REG_BINARY, plat::REG_DWORD,
                                 plat::REG_MULTI_SZ, plat::REG_NONE,      0x12345678u,      plat::REG_MULTI_SZ};
  const DWORD type = kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)];
  const DWORD capacity = data[1];
  const std::vector<BYTE> stored(data + 2, data + size);
  Setting& s = Shared();
  if (plat::RegSetValueEx(s.key, kValue, 0, type, stored.data(), static_cast<DWORD>(stored.size())) !=
      plat::ERROR_SUCCESS)
    return 0;

  // The string form: always terminated within the caller's buffer, which is exactly sized.
  {
    std::vector<char> out(capacity ? capacity : 1, 'x');
    out.shrink_to_fit();
    DWORD n = capacity;
    LONG error = RegQuery(s.key, kValue, capacity ? out.data() : nullptr, &n);
    if (capacity) {
      Check(std::memchr(out.data(), '\0', capacity) != nullptr);
      if (error == plat::ERROR_SUCCESS) Check(n <= capacity);
    }
    if (error == plat::ERROR_MORE_DATA) Check(n > capacity || capacity == 0);
  }
  // The DWORD form: any value of up to 4 bytes, zero-extended.
  {
    DWORD value = 0xA5A5A5A5u;
    LONG error = RegQuery(s.key, kValue, &value);
    if (stored.size() <= sizeof value) {
      DWORD expected = 0;
      if (!stored.empty()) std::memcpy(&expected, stored.data(), stored.size());
      Check(error == plat::ERROR_SUCCESS && value == expected);
    } else {
      Check(error == plat::ERROR_MORE_DATA && value == 0xA5A5A5A5u);
    }
  }
  // The multi-string form: each string is a run of the data, in order, without its NULs.
  {
    std::vector<std::string> strings{"stale"};
    Check(RegGetMultiSz(s.key, kValue, &strings) == plat::ERROR_SUCCESS);
    std::size_t at = 0;
    for (const auto& text : strings) {
      Check(at + text.size() <= stored.size() && text.find('\0') == std::string::npos);
      Check(std::memcmp(stored.data() + at, text.data(), text.size()) == 0);
      at += text.size() + 1;
    }
  }
  // The platform's readers, as its settings and the service's allowed-client list use them.
  LONG error = 0;
  auto root = s.net.root();
  if (auto text = plat::registry::read_string(root, kKey, kValue, &error)) Check(text->size() <= stored.size());
  if (auto number = plat::registry::read_dword(root, kKey, kValue, &error)) Check(stored.size() == sizeof(DWORD));
  if (auto list = plat::registry::read_multi_sz(root, kKey, kValue, &error)) {
    std::size_t total = 0;
    for (const auto& text : *list) total += text.size();
    Check(total <= stored.size());
  }
  return 0;
}
