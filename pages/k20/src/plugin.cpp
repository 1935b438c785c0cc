// Tavrix.ZRV's export: a K20 page for driver type 8.
#include "pages/page_contract.h"
#include "tavrix_page.h"

namespace {
// The newest page made; the console reads it out at once.
CPropertyPage* page_slot = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) CPropertyPage** orvntInitializeZarvDLL(const char* machine, int type,
                                                                                          int* ok) {
  return pages::initialize_page<tavrix::CTavrixPage>(
      page_slot, machine, type, ok, [](int t) { return t == PAGE_TYPE_K20; }, [](tavrix::CTavrixPage&, int) {});
}
