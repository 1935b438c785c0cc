// perfhost: the performance library's stand-in. Loads the counter DLL that a service's
// Performance key names and shows its counters by name and help text.
//   perfhost [--service NAME] [--path DIR]... collect [--items LIST]
//   perfhost [--service NAME] [--path DIR]... sample --counter NAME [--interval MS] [--count N] [--png FILE]
// The library is looked for in the program's own directory, then in each --path, then in PATH.
// `sample` prints one line per collection and can draw the counter over time as a PNG chart.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chart.h"
#include "perf_host.h"
#include "plat/clock.h"
#include "plat/modules.h"
#include "plat/names.h"
#include "plat/process.h"

namespace fs = std::filesystem;

namespace {

// Returns 2 so that main can leave with `return usage(...)`; failures after the arguments are
// accepted end with 1 instead.
int usage(const std::string& problem = {}) {
  if (!problem.empty()) std::fprintf(stderr, "perfhost: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: perfhost [--service NAME] [--path DIR]... collect [--items LIST]\n"
               "       perfhost [--service NAME] [--path DIR]... sample --counter NAME [--interval MS] [--count N]"
               " [--png FILE]\n");
  return 2;
}

// Accepts plain digits only, since std::stoul by itself would also take leading spaces and a sign.
// A number above `max` returns false but has already been stored in `*out`, so callers must not
// use it after a failure.
bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = std::stoul(text);
  return *out <= max;
}

// The order is the search priority. The program's own directory is left out when its file name
// cannot be obtained, and duplicates are kept.
std::vector<fs::path> search_path(const std::vector<fs::path>& extra) {
  std::vector<fs::path> dirs;
  char self[plat::MAX_PATH + 1];
  if (plat::GetModuleFileName(nullptr, self, sizeof self) > 0) dirs.push_back(fs::path(self).parent_path());
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (fs::path& dir : plat::process::path_directories()) dirs.push_back(std::move(dir));
  return dirs;
}

// One collection, decoded; false (with the reason on stderr) when the block is malformed.
bool collect_once(perfhost::CounterLibrary& library, const std::string& items, plat::perflib::Block* block,
                  DWORD* error) {
  std::vector<BYTE> bytes;
  // `*error` ends as 0 only if both steps succeed. The explanation comes from the library object
  // when collecting fails, but from `why` when decoding does.
  if ((*error = library.collect(items, &bytes)) != 0) {
    std::fprintf(stderr, "perfhost: %s\n", library.error_text().c_str());
    return false;
  }
  std::string why;
  if ((*error = plat::perflib::decode(bytes, block, &why)) != 0) {
    std::fprintf(stderr, "perfhost: %s returned a malformed object: %s\n", library.file().c_str(), why.c_str());
    return false;
  }
  return true;
}

// The first match over all objects wins, ignoring case. An unknown name gives no value, so
// `sample` shows it as "(no data)", just like a failed collection.
std::optional<double> find_counter(const std::vector<perfhost::ShownObject>& objects, const std::string& name) {
  for (const auto& o : objects)
    for (const auto& c : o.counters)
      if (plat::names::iequals(c.name, name)) return c.value;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = "TavriPM";
  std::vector<fs::path> extra;
  int i = 1;
  // The first argument that is not a complete global option ends this loop and is taken as the
  // command. A trailing "--path" without a directory is thus reported as an unknown command.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) service = argv[++i];
    else if (a == "--path" && i + 1 < argc) extra.emplace_back(argv[++i]);
    else if (a == "-h" || a == "--help") return usage();
    else break;
  }
  if (i >= argc) return usage("no command");
  const std::string command = argv[i++];
  std::string items = "Global", counter, png;
  unsigned long interval = 1000, count = 10;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    if (a == "--items" && has) items = argv[++i];
    else if (a == "--counter" && has && command == "sample") counter = argv[++i];
    else if (a == "--png" && has && command == "sample") png = argv[++i];
    else if (a == "--interval" && has && command == "sample") {
      if (!parse_number(argv[++i], 3600000, &interval)) return usage("--interval takes milliseconds up to 3600000");
    } else if (a == "--count" && has && command == "sample") {
      if (!parse_number(argv[++i], 100000, &count) || count == 0) return usage("--count takes 1 to 100000");
    } else {
      return usage("unexpected argument " + a);
    }
  }
  // Checked after the options, so an unknown command followed by "--counter X" is reported as an
  // unexpected argument first.
  if (command != "collect" && command != "sample") return usage("unknown command " + command);
  if (command == "sample" && counter.empty()) return usage("sample needs --counter");

  perfhost::CounterLibrary library;
  // The short circuit keeps open() from running on a library that did not load; error_text() then
  // covers whichever step failed.
  if (library.load(service, search_path(extra)) != 0 || library.open() != 0) {
    std::fprintf(stderr, "perfhost: %s: %s\n", service.c_str(), library.error_text().c_str());
    return 1;
  }
  int exit_code = 0;
  if (command == "collect") {
    plat::perflib::Block block;
    DWORD error = 0;
    if (collect_once(library, items, &block, &error))
      std::fputs(perfhost::format(block, perfhost::show(block)).c_str(), stdout);
    else
      exit_code = 1;
  } else {
    std::vector<perfhost::Sample> samples;
    const DWORD start = plat::GetTickCount();
    std::string system;
    for (unsigned long n = 0; n < count; ++n) {
      // The interval is a pause between collections, not a fixed period: 10 samples at 1000 ms
      // take 9 pauses plus the time spent collecting.
      if (n > 0) plat::Sleep(static_cast<DWORD>(interval));
      plat::perflib::Block block;
      DWORD error = 0;
      perfhost::Sample sample;
      // Taken before the collection, so a slow library does not delay the time stamp of its own
      // sample. The unsigned difference stays right if the tick counter wraps once.
      sample.seconds = (plat::GetTickCount() - start) / 1000.0;
      // A failed collection does not end the run or change the exit code. The sample keeps its
      // time without a value and becomes a gap in the chart.
      if (collect_once(library, items, &block, &error)) {
        system = plat::perflib::to_utf8(block.system_name);
        sample.value = find_counter(perfhost::show(block), counter);
      }
      if (sample.value)
        std::printf("%8.3f  %.2f\n", sample.seconds, *sample.value);
      else
        std::printf("%8.3f  (no data)\n", sample.seconds);
      // Makes each line visible at once even when the output goes to a pipe or file.
      std::fflush(stdout);
      samples.push_back(sample);
    }
    std::string why;
    // The title uses the system name from the last successful collection, as in "Counter on
    // \\SRV1", or the counter alone if there was none. The chart is written even when no sample
    // has a value.
    if (!png.empty() && !perfhost::write_chart(png, counter + (system.empty() ? "" : " on \\\\" + system), samples, &why)) {
      std::fprintf(stderr, "perfhost: cannot write %s: %s\n", png.c_str(), why.c_str());
      exit_code = 1;
    }
  }
  // Both commands arrive here, also after a failed collection or chart, so a library that was
  // opened is closed before the program ends.
  library.close();
  return exit_code;
}
