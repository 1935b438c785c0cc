/*
 * Drives a performance-counter DLL named in the registry and turns what it collects into printable
 * text. A CounterLibrary is used in a fixed order: load() resolves the DLL and its three entry
 * points, open() starts it, collect() may then run repeatedly, and close() ends the session. Each
 * failure passes through fail(), which leaves a readable reason beside the returned error number.
 * The block from collect() is independent of the library: once parsed, show() turns it into named
 * values and format() prints them.
 */
#include "perf_host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/modules.h"
#include "plat/names.h"
#include "plat/registry.h"

namespace perfhost {
namespace fs = std::filesystem;
namespace {

// The largest data block a DLL may ask for.
constexpr DWORD kMaxCollect = 1u << 20;

LONG read_string(HKEY key, const char* name, std::string* out) {
  char buffer[512];
  // One byte is held back so that the terminator written at buffer[size] fits even when the value
  // fills all 511 bytes offered.
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  LONG status = plat::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != 0) return status;
  if (type != plat::REG_SZ) return static_cast<LONG>(plat::ERROR_INVALID_DATA);
  buffer[size] = '\0';
  *out = buffer;
  return 0;
}

// An index without text still yields a label, so 1234 becomes "#1234" and the counter stays
// identifiable.
std::string text_or_index(DWORD index) {
  auto text = plat::perflib::text(index);
  return text ? *text : "#" + std::to_string(index);
}

}  // namespace

fs::path find_library(const std::string& library, const std::vector<fs::path>& search) {
  // "TavriPM.dll" is looked for as itself and as "TavriPM.so". The size test keeps a bare ".dll"
  // from producing the nameless ".so".
  std::vector<std::string> names{library};
  if (library.size() > 4 && plat::names::iequals(library.substr(library.size() - 4), ".dll"))
    names.push_back(library.substr(0, library.size() - 4) + ".so");
  for (const fs::path& dir : search) {
    // Errors go to ec instead of being thrown, so a directory that is absent or unreadable is
    // passed over. Directory order outranks name order: a ".so" in the first directory wins over a
    // ".dll" in the second.
    std::error_code ec;
    for (const std::string& name : names)
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && plat::names::iequals(it->path().filename().string(), name)) return it->path();
  }
  return {};
}

// Returns the number it was given, so callers can record the text and leave in one statement.
DWORD CounterLibrary::fail(DWORD error, const std::string& text) {
  error_text_ = text + " (error " + std::to_string(error) + ")";
  return error;
}

DWORD CounterLibrary::load(const std::string& service, const std::vector<fs::path>& search) {
  const std::string key_name = plat::perflib::performance_key(service);
  HKEY key = nullptr;
  if (LONG status = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), 0, plat::KEY_READ, &key))
    return fail(static_cast<DWORD>(status), "cannot open " + key_name);
  std::string library, open, collect, close;
  // The first failed read stops the chain and keeps its status. The key is closed before that
  // status is examined, so both outcomes release it.
  LONG status = read_string(key, "Library", &library);
  if (status == 0) status = read_string(key, "Open", &open);
  if (status == 0) status = read_string(key, "Collect", &collect);
  if (status == 0) status = read_string(key, "Close", &close);
  plat::RegCloseKey(key);
  if (status != 0) return fail(static_cast<DWORD>(status), key_name + " lacks Library, Open, Collect or Close");
  // The library is a file name looked for in the search directories, never a path.
  if (library.find_first_of("/\\") != std::string::npos || library == "." || library == "..")
    return fail(plat::ERROR_INVALID_DATA, "Library \"" + library + "\" is not a file name");
  file_ = find_library(library, search);
  if (file_.empty()) return fail(plat::ERROR_MOD_NOT_FOUND, "cannot find " + library);
  HMODULE module = plat::LoadLibrary(file_.c_str());
  if (!module) return fail(plat::GetLastError(), "cannot load " + file_.string());
  open_ = reinterpret_cast<plat::PM_OPEN_PROC>(plat::GetProcAddress(module, open.c_str()));
  collect_ = reinterpret_cast<plat::PM_COLLECT_PROC>(plat::GetProcAddress(module, collect.c_str()));
  close_ = reinterpret_cast<plat::PM_CLOSE_PROC>(plat::GetProcAddress(module, close.c_str()));
  if (!open_ || !collect_ || !close_)
    return fail(plat::ERROR_PROC_NOT_FOUND, file_.string() + " lacks " + open + ", " + collect + " or " + close);
  return 0;
}

// Requires a load() that returned 0, because open_ is called without a check. opened_ is set only
// on success, which is what collect() and close() go by.
DWORD CounterLibrary::open() {
  DWORD result = open_(nullptr);
  if (result != 0) return fail(result, "the library's " + std::string("Open") + " failed");
  opened_ = true;
  return 0;
}

DWORD CounterLibrary::collect(const std::string& items, std::vector<BYTE>* block) {
  if (!opened_) return fail(plat::ERROR_INVALID_FUNCTION, "the library is not open");
  const std::u16string name = plat::perflib::to_utf16(items);
  // The buffer doubles from 4096 bytes, reaching the 1 MiB limit after eight doublings. A request
  // for more at that size is reported as a failure, so the loop ends.
  std::vector<BYTE> buffer(4096);
  for (;;) {
    // Cursor, size and count are set afresh for each attempt, since the DLL overwrites them and
    // resizing may move the buffer.
    void* cursor = buffer.data();
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD count = 0;
    DWORD result = collect_(name.c_str(), &cursor, &size, &count);
    if (result == plat::ERROR_MORE_DATA && buffer.size() < kMaxCollect) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0) return fail(result, "collection failed");
    // The DLL reports its output twice, through the moved cursor and through size. Both must
    // agree: a size of 200 needs a cursor exactly 200 bytes on.
    const auto advanced = static_cast<BYTE*>(cursor) - buffer.data();
    if (size > buffer.size() || advanced != static_cast<std::ptrdiff_t>(size))
      return fail(plat::ERROR_INVALID_DATA, "the library reported other bytes than it wrote");
    // With no objects, no bytes are kept either, so the wrapped block is consistently empty.
    buffer.resize(count == 0 ? 0 : size);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    plat::SYSTEMTIME time{static_cast<WORD>(local.tm_year + 1900), static_cast<WORD>(local.tm_mon + 1),
                          static_cast<WORD>(local.tm_wday), static_cast<WORD>(local.tm_mday),
                          static_cast<WORD>(local.tm_hour), static_cast<WORD>(local.tm_min),
                          static_cast<WORD>(local.tm_sec), 0};
    *block = plat::perflib::wrap(plat::machine::local_name(), time, buffer, count);
    return 0;
  }
}

// Clearing the flag makes a second call harmless, and a library that failed to open is not closed.
void CounterLibrary::close() {
  if (opened_) close_();
  opened_ = false;
}

std::vector<ShownObject> show(const plat::perflib::Block& block) {
  std::vector<ShownObject> out;
  for (const auto& object : block.objects) {
    ShownObject o{text_or_index(object.header.ObjectNameTitleIndex), text_or_index(object.header.ObjectHelpTitleIndex), {}};
    for (std::size_t k = 0; k < object.counters.size(); ++k) {
      auto value = plat::perflib::shown_value(object, k);
      // Counters without a value of their own, such as the bases of fractions, are left out here.
      if (!value) continue;
      const auto& d = object.counters[k].definition;
      o.counters.push_back({text_or_index(d.CounterNameTitleIndex), text_or_index(d.CounterHelpTitleIndex), *value,
                            d.CounterType == plat::PERF_RAW_FRACTION});
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string format(const plat::perflib::Block& block, const std::vector<ShownObject>& objects) {
  const auto& t = block.header.SystemTime;
  char line[1024];
  std::snprintf(line, sizeof line, "\\\\%s  %04u-%02u-%02u %02u:%02u:%02u\n",
                plat::perflib::to_utf8(block.system_name).c_str(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  std::string out = line;
  if (objects.empty()) out += "(no data)\n";
  for (const auto& o : objects) {
    out += o.name + ": " + o.help + "\n";
    for (const auto& c : o.counters) {
      // Fractions keep two decimals and others are rounded to whole numbers: 25.34 against 1. Both
      // use width 10, so the help texts line up.
      if (c.fraction)
        std::snprintf(line, sizeof line, "  %-24s %10.2f  %s\n", c.name.c_str(), c.value, c.help.c_str());
      else
        std::snprintf(line, sizeof line, "  %-24s %10.0f  %s\n", c.name.c_str(), c.value, c.help.c_str());
      out += line;
    }
  }
  return out;
}

}  // namespace perfhost
