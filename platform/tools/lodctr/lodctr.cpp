// lodctr INIFILE: registers the counter names and help texts of a counter text file.
// The file names its service ([info] drivername) and its symbol file ([info] symbolfile, found
// beside it), which defines each symbol's offset ("#define NAME N"); [text] holds
// "<symbol>_<language>_NAME" and "<symbol>_<language>_HELP", read for the first language of
// [languages] (default 009). Exit code: 0, or the Win32 error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "counter_texts.h"
#include "plat/errors.h"
#include "plat/names.h"
#include "plat/perflib.h"
#include "plat/profile.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

int fail(DWORD error, const std::string& text) {
  std::fprintf(stderr, "lodctr: %s (error %u)\n", text.c_str(), error);
  return static_cast<int>(error);
}

bool read_symbols(const fs::path& file, std::map<std::string, DWORD>* symbols) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string directive, name, value;
    if (!(words >> directive >> name >> value) || directive != "#define") continue;
    char* end = nullptr;
    unsigned long n = std::strtoul(value.c_str(), &end, 0);
    if (end != value.c_str() && *end == '\0' && n <= 0xFFFF) (*symbols)[names::to_upper(name)] = static_cast<DWORD>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lodctr INIFILE\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  const std::string ini = argv[1];
  auto ini_path = profile::resolve(ini);
  if (!ini_path) return fail(ERROR_FILE_NOT_FOUND, "cannot find " + ini);
  char value[300];
  GetPrivateProfileString("info", "drivername", "", value, sizeof value, ini_path->c_str());
  const std::string service = value;
  if (!perflib::valid_service_name(service))
    return fail(ERROR_INVALID_DATA, "[info] drivername \"" + service + "\" is not a service name");
  GetPrivateProfileString("info", "symbolfile", "", value, sizeof value, ini_path->c_str());
  const std::string symbol_name = value;
  auto symbol_path = symbol_name.empty() ? std::nullopt
                                         : profile::resolve((ini_path->parent_path() / symbol_name).string());
  std::map<std::string, DWORD> symbols;
  if (!symbol_path || !read_symbols(*symbol_path, &symbols))
    return fail(ERROR_FILE_NOT_FOUND, "cannot read the symbol file \"" + symbol_name + "\"");

  std::string language = "009";
  if (auto languages = profile::read_section(ini_path->string(), "languages"); languages && !languages->empty())
    language = (*languages)[0].first;
  auto text = profile::read_section(ini_path->string(), "text");
  lodctr::Texts texts;
  for (const auto& [key, entry] : text ? *text : decltype(text)::value_type{}) {
    const std::string k = names::to_upper(key);
    const std::string name_tail = "_" + names::to_upper(language) + "_NAME", help_tail = "_" + names::to_upper(language) + "_HELP";
    auto ends = [&](const std::string& tail) { return k.size() > tail.size() && k.compare(k.size() - tail.size(), tail.size(), tail) == 0; };
    const bool is_name = ends(name_tail), is_help = ends(help_tail);
    if (!is_name && !is_help) continue;
    const std::string symbol = k.substr(0, k.size() - name_tail.size());
    auto offset = symbols.find(symbol);
    if (offset == symbols.end()) return fail(ERROR_INVALID_DATA, "symbol " + symbol + " is not defined");
    if (offset->second % 2) return fail(ERROR_INVALID_DATA, "symbol " + symbol + " has an odd offset");
    (is_name ? texts.names : texts.help)[offset->second] = entry;
  }
  if (texts.names.empty()) return fail(ERROR_INVALID_DATA, "no names for language " + language + " in [text]");

  lodctr::Range range;
  if (DWORD error = lodctr::load(service, texts, &range)) {
    return fail(error, error == ERROR_ALREADY_EXISTS ? "the counters of " + service + " are registered already"
                                                     : "cannot register the counters of " + service);
  }
  std::printf("lodctr: %s: counters %u-%u, help %u-%u\n", service.c_str(), range.first_counter, range.last_counter,
              range.first_help, range.last_help);
  return 0;
}
