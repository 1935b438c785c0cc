// ZrvCfg.ZRV's export: an alerting page for driver type 8.
#include "pages/page_contract.h"
#include "zrv_service_cfg.h"

namespace {
// The newest page made; the console reads it out at once.
CPropertyPage* page_slot = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) CPropertyPage** orvntInitializeZarvDLL(const char* machine, int type,
                                                                                          int* ok) {
  return pages::initialize_page<zrvcfg::CZRVServiceCFG>(
      page_slot, machine, type, ok, [](int t) { return t == PAGE_TYPE_K20; }, [](zrvcfg::CZRVServiceCFG&, int) {});
}
