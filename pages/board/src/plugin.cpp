// CfgKpx.ZRV's exports: a board page for a server reached over the network (type 2) or through
// a modem line (type 3), and the callback that enables or disables one child window.
#include <QWidget>

#include "board_page.h"
#include "pages/page_contract.h"
#include "plat/qt/backend.h"

namespace {
// The newest page made; the console reads it out at once.
CPropertyPage* page_slot = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) CPropertyPage** orvntInitializeZarvDLL(const char* machine, int type,
                                                                                          int* ok) {
  return pages::initialize_page<cfgkpx::BoardPage>(
      page_slot, machine, type, ok,
      [](int t) { return t == PAGE_TYPE_BOARD_NETWORK || t == PAGE_TYPE_BOARD_MODEM; },
      [](cfgkpx::BoardPage& page, int t) {
        page.session.machine = page.machine;
        page.session.mode = t == PAGE_TYPE_BOARD_NETWORK ? cfgkpx::MODE_NETWORK : cfgkpx::MODE_MODEM;
      });
}

// EnableWindow(window, enable) in the form of a child-window enumeration callback; a handle that
// names no window of this plug-in is left alone. Always TRUE, so an enumeration goes on.
extern "C" __attribute__((visibility("default"))) BOOL EnableDisableDlgControls(HWND window, LPARAM enable) {
  if (QWidget* widget = plat::qt::window_of(window)) widget->setEnabled(enable != 0);
  return TRUE;
}
