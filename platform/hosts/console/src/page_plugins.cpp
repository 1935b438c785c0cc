/*
 * Turns a directory of shared libraries into property pages. Files are filtered by extension,
 * sorted and loaded, and the entry point found in each is later called once per requested type.
 * Only path and entry address are kept: the module handle is dropped without being freed, so the
 * entry stays callable.
 */
#include "page_plugins.h"

#include <algorithm>
#include <cstdio>

#include "plat/errors.h"
#include "plat/modules.h"

namespace fs = std::filesystem;

namespace console {
namespace {

bool is_page_plugin(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), ::toupper);
  return extension == ".ZRV";
}

}  // namespace

std::vector<PagePlugin> load_page_plugins(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code overload, a missing or unreadable directory gives an empty list instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(directory, error))
    if (entry.is_regular_file() && is_page_plugin(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<PagePlugin> plugins;
  for (const auto& file : files) {
    HMODULE module = plat::LoadLibrary(file.c_str());
    if (!module) {
      std::fprintf(stderr, "cannot load %s (error %u)\n", file.c_str(), static_cast<unsigned>(plat::GetLastError()));
      continue;
    }
    auto entry = reinterpret_cast<InitializeZarvDLLProc>(plat::GetProcAddress(module, kInitializeZarvDLL));
    if (!entry) {
      std::fprintf(stderr, "%s has no %s\n", file.c_str(), kInitializeZarvDLL);
      continue;
    }
    plugins.push_back({file, entry});
  }
  return plugins;
}

EntryResult make_page(const PagePlugin& plugin, const std::string& machine, int type) {
  std::string name = machine;
  // "\\SRV1" has its first other character at index 2 and becomes "SRV1"; a name of backslashes
  // alone becomes empty.
  name.erase(0, std::min(name.find_first_not_of('\\'), name.size()));
  EntryResult result;
  result.slot = plugin.entry(name.c_str(), type, &result.ok);
  // The plug-in may reuse its slot for the next page, so the pointer is copied before another call
  // can overwrite it.
  if (result.ok && result.slot) result.page = *result.slot;
  return result;
}

std::vector<CPropertyPage*> make_pages(const std::vector<PagePlugin>& plugins, const std::string& machine,
                                       const std::vector<int>& types) {
  std::vector<CPropertyPage*> pages;
  for (const auto& plugin : plugins)
    for (int type : types)
      if (CPropertyPage* page = make_page(plugin, machine, type).page) pages.push_back(page);
  return pages;
}

}  // namespace console
