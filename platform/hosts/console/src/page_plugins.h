// The page plug-ins of the management console: every *.ZRV of a directory, loaded once and never
// unloaded, and the pages they make for a server.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "pages/page_contract.h"

namespace console {

struct PagePlugin {
  std::filesystem::path path;
  InitializeZarvDLLProc entry = nullptr;
};

// What one call of a plug-in's entry gave.
struct EntryResult {
  int ok = 0;
  CPropertyPage** slot = nullptr;
  CPropertyPage* page = nullptr;  // read out of the slot at once
};

// Loads the plug-ins of `directory` in name order; files that do not load or have no entry are
// reported on standard error and left out.
std::vector<PagePlugin> load_page_plugins(const std::filesystem::path& directory);

// Calls the entry on this (the UI) thread with the machine name without leading backslashes.
EntryResult make_page(const PagePlugin& plugin, const std::string& machine, int type);

// The pages every plug-in makes for the server and each of the types, in plug-in order; the
// caller owns them.
std::vector<CPropertyPage*> make_pages(const std::vector<PagePlugin>& plugins, const std::string& machine,
                                       const std::vector<int>& types);

}  // namespace console
