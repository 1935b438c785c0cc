// regini's script reader and its application to a registry. Input: the script. A script that
// does not parse must give its error on one of its lines and no actions; one that parses must
// give whole actions (key paths without empty parts, data of each type's form), and once applied
// (below a key of its own on a temporary machine) the registry must hold what the script's
// last word on each value was. The key is emptied after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plat/names.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "regini_script.h"

namespace {

constexpr const char* kRoot = "FuzzRegini";

void Check(bool ok) {
  if (!ok) std::abort();
}

plat::testkit::TempNet& Machine() {
  static auto* net = new plat::testkit::TempNet("FUZZ");  // lives to process end: no teardown under libFuzzer
  return *net;
}

// Removes `name` below `parent` with every key under it.
void DeleteTree(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  if (plat::RegOpenKeyEx(parent, name.c_str(), 0, plat::KEY_ALL_ACCESS, &key) != 0) return;
  char child[1024];
  while (plat::RegEnumKey(key, 0, child, sizeof child) == 0) DeleteTree(key, child);
  plat::RegCloseKey(key);
  Check(plat::RegDeleteKey(parent, name.c_str()) == 0);
}

bool ValidKey(const std::string& key) {
  return !key.empty() && key.front() != '\\' && key.back() != '\\' && key.find("\\\\") == std::string::npos;
}

void CheckData(const regini::Action& a) {
  if (a.remove) {
    Check(a.data.empty());
    return;
  }
  const auto& d = a.data;
  switch (a.type) {
    case plat::REG_SZ:
    case plat::REG_EXPAND_SZ: Check(!d.empty() && d.back() == 0); break;
    case plat::REG_DWORD: Check(d.size() == 4); break;
    case plat::REG_MULTI_SZ:
      Check(!d.empty() && d.back() == 0 && (d.size() == 1 || d[d.size() - 2] == 0));
      for (std::size_t i = 1; i + 1 < d.size(); ++i) Check(d[i] != 0 || d[i - 1] != 0);  // no empty string inside
      break;
    case plat::REG_BINARY: break;
    default: std::abort();
  }
}

using Stored = std::optional<std::pair<DWORD, std::vector<BYTE>>>;

// What the registry holds for `name` of `key` below the fuzzer's key; nullopt when it has none.
Stored Read(const std::string& key, const std::string& name) {
  HKEY handle = nullptr;
  Check(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, (std::string(kRoot) + "\\" + key).c_str(), 0, plat::KEY_READ,
                           &handle) == 0);
  DWORD type = 0, size = 0;
  LONG rc = plat::RegQueryValueEx(handle, name.c_str(), nullptr, &type, nullptr, &size);
  Stored out;
  if (rc == 0) {
    std::vector<BYTE> data(size);
    Check(plat::RegQueryValueEx(handle, name.c_str(), nullptr, &type, data.data(), &size) == 0 && size == data.size());
    out.emplace(type, std::move(data));
  } else {
    Check(rc == static_cast<LONG>(plat::ERROR_FILE_NOT_FOUND));
  }
  plat::RegCloseKey(handle);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n';

  regini::Script script = regini::parse(text);
  if (script.error) {
    Check(script.actions.empty() && script.error->line >= 1 && script.error->line <= lines &&
          !script.error->message.empty());
    return 0;
  }
  // Each value's last action, by key and name ignoring case as the registry does.
  std::map<std::pair<std::string, std::string>, const regini::Action*> last;
  for (regini::Action& action : script.actions) {
    Check(action.line >= 1 && action.line <= lines && ValidKey(action.key));
    if (action.is_value) {
      Check(action.name.find('"') == std::string::npos);
      CheckData(action);
      last[{plat::names::to_lower(action.key), plat::names::to_lower(action.name)}] = &action;
    }
    action.key = std::string(kRoot) + "\\" + action.key;
  }

  Machine();
  const regini::Action* failed = nullptr;
  const DWORD error = regini::apply(script.actions, &failed);
  if (error != 0) {
    // Names the registry refuses (too long, say); the failing action is one of the script's.
    Check(failed >= script.actions.data() && failed < script.actions.data() + script.actions.size());
  } else {
    for (const auto& [where, action] : last) {
      Stored stored = Read(action->key.substr(std::string(kRoot).size() + 1), action->name);
      if (action->remove) {
        Check(!stored.has_value());
      } else {
        Check(stored.has_value() && stored->first == action->type && stored->second == action->data);
      }
    }
  }
  DeleteTree(plat::HKEY_LOCAL_MACHINE, kRoot);
  return 0;
}
