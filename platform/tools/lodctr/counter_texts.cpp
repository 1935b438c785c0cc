/*
 * Gives a service's counters a block of indexes in the machine-wide text table and takes it back.
 * Names sit at even indexes and each help text at the odd index one above its name. Reading the
 * text file only fills a `Texts` with even offsets; loading turns these into indexes above the
 * highest in use and records the block in the service's key, and unloading relies on that record
 * to know what to delete. The presence of "First Counter" in that key marks a service as
 * registered, so it is checked before a load writes any text and removed after an unload has
 * deleted the texts.
 */
#include "counter_texts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "plat/errors.h"
#include "plat/names.h"
#include "plat/perflib.h"
#include "plat/profile.h"
#include "plat/registry.h"

namespace lodctr {
namespace {

using namespace plat;

// Closes a key when it goes out of scope.
struct Key {
  // Null means there is nothing to close, so a Key can be declared before the call that opens it
  // and an early return still closes it.
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

// A value of another type gives ERROR_INVALID_DATA even if it fits in four bytes; other failures
// pass through unchanged.
LONG get_dword(HKEY key, const char* name, DWORD* value) {
  DWORD size = sizeof *value;
  DWORD type = 0;
  LONG status = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  if (status == 0 && type != REG_DWORD) return static_cast<LONG>(ERROR_INVALID_DATA);
  return status;
}
LONG set_dword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}
// The value's name is the index in decimal, and the size counts the terminating NUL, as REG_SZ
// data requires.
LONG set_text(HKEY key, DWORD index, const std::string& text) {
  return RegSetValueEx(key, std::to_string(index).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

// The highest even and odd indexes the text table holds (below the system's range when empty).
void highest(HKEY texts, DWORD* counter, DWORD* help) {
  *counter = perflib::kFirstFreeCounter - 2;
  *help = perflib::kFirstFreeCounter - 1;
  char name[32];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    if (RegEnumValue(texts, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    char* end = nullptr;
    unsigned long index = std::strtoul(name, &end, 10);
    // Names that are not whole decimal numbers are passed over. The upper limit leaves room for
    // load() to add 2 without wrapping.
    if (end == name || *end != '\0' || index > 0xFFFFFFF0ul) continue;
    DWORD& top = index % 2 ? *help : *counter;
    top = std::max(top, static_cast<DWORD>(index));
  }
}

// The arrays of values in load() and unload() are matched to these names by position, so all three
// must keep the same order.
const char* kRangeNames[] = {"First Counter", "Last Counter", "First Help", "Last Help"};

// Adds the usable "#define" lines to `symbols` and skips other lines without an error. Names are
// stored in upper case because read_text_file() looks them up that way, and a later definition of
// a name replaces an earlier one.
bool read_symbols(const std::filesystem::path& file, std::map<std::string, DWORD>* symbols) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string directive, name, value;
    if (!(words >> directive >> name >> value) || directive != "#define") continue;
    char* end = nullptr;
    unsigned long n = std::strtoul(value.c_str(), &end, 0);
    // Base 0 accepts 0x10 as 16 and 010 as 8. The limit of 0xFFFF keeps a loaded block within the
    // 0x10000 span that unload() accepts.
    if (end != value.c_str() && *end == '\0' && n <= 0xFFFF) (*symbols)[names::to_upper(name)] = static_cast<DWORD>(n);
  }
  return true;
}

DWORD failed(DWORD error, std::string text, std::string* message) {
  *message = std::move(text);
  return error;
}

}  // namespace

// `texts` is added to, not cleared, so pass an empty one. After an error it may hold the entries
// read so far.
DWORD read_text_file(const std::string& ini, std::string* service, Texts* texts, std::string* message) {
  auto ini_path = profile::resolve(ini);
  if (!ini_path) return failed(ERROR_FILE_NOT_FOUND, "cannot find " + ini, message);
  char value[300];
  GetPrivateProfileString("info", "drivername", "", value, sizeof value, ini_path->c_str());
  *service = value;
  // Checked before the name is used, because load() and unload() build a registry path from it.
  if (!perflib::valid_service_name(*service))
    return failed(ERROR_INVALID_DATA, "[info] drivername \"" + *service + "\" is not a service name", message);
  GetPrivateProfileString("info", "symbolfile", "", value, sizeof value, ini_path->c_str());
  const std::string symbol_name = value;
  auto symbol_path = symbol_name.empty() ? std::nullopt
                                         : profile::resolve((ini_path->parent_path() / symbol_name).string());
  std::map<std::string, DWORD> symbols;
  if (!symbol_path || !read_symbols(*symbol_path, &symbols))
    return failed(ERROR_FILE_NOT_FOUND, "cannot read the symbol file \"" + symbol_name + "\"", message);

  std::string language = "009";
  if (auto languages = profile::read_section(ini_path->string(), "languages"); languages && !languages->empty())
    language = (*languages)[0].first;
  const std::string name_tail = "_" + names::to_upper(language) + "_NAME";
  const std::string help_tail = "_" + names::to_upper(language) + "_HELP";
  auto text = profile::read_section(ini_path->string(), "text");
  for (const auto& [key, entry] : text ? *text : decltype(text)::value_type{}) {
    const std::string k = names::to_upper(key);
    // The key must be longer than the tail, so a bare "_009_NAME" with no symbol in front does not
    // count.
    auto ends = [&](const std::string& tail) {
      return k.size() > tail.size() && k.compare(k.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool is_name = ends(name_tail), is_help = ends(help_tail);
    if (!is_name && !is_help) continue;
    // Both tails have the same length, so one size serves for names and help: "OBJ_009_HELP" less
    // 9 characters is "OBJ".
    const std::string symbol = k.substr(0, k.size() - name_tail.size());
    auto offset = symbols.find(symbol);
    if (offset == symbols.end()) return failed(ERROR_INVALID_DATA, "symbol " + symbol + " is not defined", message);
    // An odd offset would put a name on an index meant for help texts, and its help on one meant
    // for names.
    if (offset->second % 2) return failed(ERROR_INVALID_DATA, "symbol " + symbol + " has an odd offset", message);
    (is_name ? texts->names : texts->help)[offset->second] = entry;
  }
  if (texts->names.empty()) return failed(ERROR_INVALID_DATA, "no names for language " + language + " in [text]", message);
  return 0;
}

// The keys are opened and the earlier registration is looked for before the first text is written,
// so those failures leave no texts behind.
DWORD load(const std::string& service, const Texts& texts, Range* range) {
  Key driver;
  if (LONG s = RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::performance_key(service).c_str(), 0, KEY_ALL_ACCESS,
                            &driver.handle))
    return static_cast<DWORD>(s);
  DWORD existing = 0;
  if (get_dword(driver.handle, "First Counter", &existing) == 0) return ERROR_ALREADY_EXISTS;
  Key table, perflib_key;
  DWORD disposition = 0;
  if (LONG s = RegCreateKeyEx(HKEY_LOCAL_MACHINE, perflib::kTextKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &table.handle, &disposition))
    return static_cast<DWORD>(s);
  if (LONG s = RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::kKey, 0, KEY_ALL_ACCESS, &perflib_key.handle))
    return static_cast<DWORD>(s);
  DWORD top_counter = 0, top_help = 0;
  highest(table.handle, &top_counter, &top_help);
  // With 1030 and 1031 as the highest indexes, max(1030, 1031 - 1) + 2 gives 1032. Taking both
  // into account keeps the new block clear of a help text that has no name below it.
  const DWORD base = std::max(top_counter, top_help - 1) + 2;  // even
  // One span serves both ranges, so they stay equally long even when the last symbol has only a
  // name or only a help text. Offsets 0 and 2 at base 1032 give counters 1032-1034 and help
  // 1033-1035.
  DWORD span = 0;
  for (const auto& [offset, text] : texts.names) span = std::max(span, offset);
  for (const auto& [offset, text] : texts.help) span = std::max(span, offset);
  *range = {base, base + span, base + 1, base + 1 + span};
  for (const auto& [offset, text] : texts.names)
    if (LONG s = set_text(table.handle, base + offset, text)) return static_cast<DWORD>(s);
  for (const auto& [offset, text] : texts.help)
    if (LONG s = set_text(table.handle, base + 1 + offset, text)) return static_cast<DWORD>(s);
  const DWORD values[] = {range->first_counter, range->last_counter, range->first_help, range->last_help};
  for (int i = 0; i < 4; ++i)
    if (LONG s = set_dword(driver.handle, kRangeNames[i], values[i])) return static_cast<DWORD>(s);
  // These two totals are for the whole machine, not for this service.
  set_dword(perflib_key.handle, "Last Counter", std::max(top_counter, range->last_counter));
  set_dword(perflib_key.handle, "Last Help", std::max(top_help, range->last_help));
  return 0;
}

DWORD unload(const std::string& service, Range* range) {
  Key driver;
  if (LONG s = RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::performance_key(service).c_str(), 0, KEY_ALL_ACCESS,
                            &driver.handle))
    return static_cast<DWORD>(s);
  DWORD* values[] = {&range->first_counter, &range->last_counter, &range->first_help, &range->last_help};
  for (int i = 0; i < 4; ++i)
    if (LONG s = get_dword(driver.handle, kRangeNames[i], values[i])) return static_cast<DWORD>(s);
  // The backwards test comes first, so the subtraction after it cannot wrap.
  if (range->last_counter < range->first_counter || range->last_help < range->first_help ||
      range->last_counter - range->first_counter > 0x10000)
    return ERROR_INVALID_DATA;
  Key table;
  // If the table cannot be opened, the texts are skipped but the service's range is still removed
  // below.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::kTextKey, 0, KEY_ALL_ACCESS, &table.handle) == 0) {
    // Steps of 2 keep each loop to its own kind of text. The results are ignored because a block
    // can have gaps, such as a symbol without a help text.
    for (DWORD i = range->first_counter; i <= range->last_counter; i += 2)
      RegDeleteValue(table.handle, std::to_string(i).c_str());
    for (DWORD i = range->first_help; i <= range->last_help; i += 2)
      RegDeleteValue(table.handle, std::to_string(i).c_str());
    Key perflib_key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::kKey, 0, KEY_ALL_ACCESS, &perflib_key.handle) == 0) {
      DWORD top_counter = 0, top_help = 0;
      // Counted after the deletions, so the totals fall only as far as the highest text that
      // remains. With an empty table they end just below the first free index.
      highest(table.handle, &top_counter, &top_help);
      set_dword(perflib_key.handle, "Last Counter", top_counter);
      set_dword(perflib_key.handle, "Last Help", top_help);
    }
  }
  for (const char* name : kRangeNames) RegDeleteValue(driver.handle, name);
  return 0;
}

}  // namespace lodctr
