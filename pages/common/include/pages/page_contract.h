// The contract between the management console and its page plug-ins (*.ZRV). A plug-in exports
// orvntInitializeZarvDLL with C linkage; each successful call makes a new page, stores it in the
// plug-in's one page slot and returns the slot's address, which the console reads at once (the
// next call overwrites the slot). The console owns the pages: it deletes them after their sheet
// is gone and never unloads a plug-in while one of its pages exists. Pages and console share one
// Qt and one C++ run time, so a page is a widget of the console's own kind.
#pragma once
#include <new>
#include <string>

#include "plat/qt/property_page.h"

using CPropertyPage = plat::qt::CPropertyPage;

// How the console wants to reach the server.
enum PageType : int {
  PAGE_TYPE_BOARD_NETWORK = 2,  // a management board over the network
  PAGE_TYPE_BOARD_MODEM = 3,    // a management board through a modem line
  PAGE_TYPE_K20 = 8,            // K20 built-in management hardware
};

inline constexpr const char* kInitializeZarvDLL = "orvntInitializeZarvDLL";
using InitializeZarvDLLProc = CPropertyPage** (*)(const char* machine, int type, int* ok);

namespace pages {

// The body of a plug-in's entry: an unaccepted type or a failed allocation sets *ok to 0 and
// returns NULL, leaving the slot alone; otherwise the new page goes into the slot, learns the
// machine name (the page keeps its own copy) and `configure(page, type)` runs.
template <class Page, class Accepts, class Configure>
CPropertyPage** initialize_page(CPropertyPage*& slot, const char* machine, int type, int* ok, Accepts accepts,
                                Configure configure) {
  if (ok) *ok = 0;
  if (!accepts(type)) return nullptr;
  Page* page = new (std::nothrow) Page;
  if (!page) return nullptr;
  slot = page;
  if (ok) *ok = 1;
  page->machine = machine ? machine : "";
  configure(*page, type);
  return &slot;
}

}  // namespace pages
