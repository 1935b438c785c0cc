// The counter installer's inputs: the counter text file (ANYCount.ini) as Ctrinst takes its
// service name from it and as lodctr reads it with its symbol file, and the registration lodctr
// and unlodctr make of what was read. Input: two parts, each [length:2][bytes] (the second takes
// what is left): the counter text file, then the symbol file (TavriPM.sym beside it).
//
// Ctrinst's name must be a service name or empty. A file lodctr accepts must name a service
// and give names at even offsets; registered on a temporary machine, every text must be stored
// at its index (names even, help odd, from one base) with the range in the service's key, and
// taking them back must leave the text table and the key as they were (files of up to 40
// texts; the product's has 32).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "counter_texts.h"
#include "ctrinst.h"
#include "plat/errors.h"
#include "plat/perflib.h"
#include "plat/profile.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostRegistered = 40;  // the product's file has 32 texts

void Check(bool ok) {
  if (!ok) std::abort();
}

// The temporary machine, and the folder the files are written in (the current folder, where
// Ctrinst looks for its file).
struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  fs::path folder = net.net() / "setup";
  Setting() {
    fs::create_directories(folder);
    Check(::chdir(folder.c_str()) == 0);
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  // A new file each time: truncating one whose data is not yet on disk makes the file system
  // write it out first, which would be most of the time spent here.
  std::filesystem::remove(file);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out));
}

DWORD TextCount() {
  HKEY texts = nullptr;
  if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::perflib::kTextKey, 0, plat::KEY_READ, &texts) != 0) return 0;
  DWORD values = 0;
  Check(plat::RegQueryInfoKey(texts, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr) == 0);
  plat::RegCloseKey(texts);
  return values;
}

// The stored text of `index`, with its NUL.
std::vector<BYTE> Stored(DWORD index) {
  HKEY texts = nullptr;
  Check(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::perflib::kTextKey, 0, plat::KEY_READ, &texts) == 0);
  const std::string name = std::to_string(index);
  DWORD type = 0, size = 0;
  Check(plat::RegQueryValueEx(texts, name.c_str(), nullptr, &type, nullptr, &size) == 0 && type == plat::REG_SZ);
  std::vector<BYTE> data(size);
  Check(plat::RegQueryValueEx(texts, name.c_str(), nullptr, &type, data.data(), &size) == 0);
  plat::RegCloseKey(texts);
  return data;
}

bool Has(HKEY key, const char* value) {
  DWORD size = 0;
  return plat::RegQueryValueEx(key, value, nullptr, nullptr, nullptr, &size) == 0;
}

void CheckStored(DWORD index, const std::string& text) {
  std::vector<BYTE> want(text.begin(), text.end());
  want.push_back(0);
  Check(Stored(index) == want);
}

// Registers what lodctr read for `service`, checks it, and takes it back.
void Register(const std::string& service, const lodctr::Texts& texts) {
  const std::string key_name = plat::perflib::performance_key(service);
  const std::string service_key = key_name.substr(0, key_name.rfind('\\'));
  HKEY key = nullptr;
  if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, service_key.c_str(), 0, plat::KEY_READ, &key) == 0) {
    plat::RegCloseKey(key);  // one of the machine's own services: left alone
    return;
  }
  Check(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), &key) == 0);
  const DWORD before = TextCount();
  lodctr::Range range;
  Check(lodctr::load(service, texts, &range) == 0);
  Check(range.first_counter % 2 == 0 && range.first_help == range.first_counter + 1 &&
        range.last_help == range.last_counter + 1 &&
        range.last_counter == range.first_counter + std::max(texts.names.rbegin()->first,
                                                             texts.help.empty() ? 0 : texts.help.rbegin()->first));
  for (const auto& [offset, text] : texts.names) CheckStored(range.first_counter + offset, text);
  for (const auto& [offset, text] : texts.help) {
    Check(offset <= range.last_counter - range.first_counter);
    CheckStored(range.first_help + offset, text);
  }
  lodctr::Range taken;
  Check(lodctr::unload(service, &taken) == 0);
  Check(taken.first_counter == range.first_counter && taken.last_help == range.last_help);
  Check(TextCount() == before && !Has(key, "First Counter") && !Has(key, "Last Help"));
  plat::RegCloseKey(key);
  // The service's key, made here, goes again.
  Check(plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, key_name.c_str()) == 0);
  Check(plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, service_key.c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzzing::Parts(data, size);
  parts.resize(2);
  Setting& s = Shared();
  Write(s.folder / "ANYCount.ini", parts[0]);
  Write(s.folder / "TavriPM.sym", parts[1]);

  // Ctrinst's service name: a service name, the start of what the file says, or nothing.
  const std::string driver = ctrinst::DriverName();
  if (!driver.empty()) {
    char written[4096];
    plat::GetPrivateProfileString("info", "drivername", "", written, sizeof written, ".\\anycount.INI");
    Check(plat::perflib::valid_service_name(driver) && driver.find('.') == std::string::npos &&
          std::string(written).rfind(driver, 0) == 0);
  }

  std::string service, message;
  lodctr::Texts texts;
  const DWORD error = lodctr::read_text_file((s.folder / "anycount.ini").string(), &service, &texts, &message);
  if (error != 0) {
    Check((error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_INVALID_DATA) && !message.empty());
    return 0;
  }
  Check(plat::perflib::valid_service_name(service) && !texts.names.empty());
  for (const auto* list : {&texts.names, &texts.help})
    for (const auto& [offset, text] : *list) Check(offset % 2 == 0 && offset <= 0xFFFF);
  // The registry's writes are what takes the time: files of many texts are only read.
  if (texts.names.size() + texts.help.size() <= kMostRegistered) Register(service, texts);
  return 0;
}
