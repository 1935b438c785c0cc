// The alerting page: for every event the monitoring service reports, which deliveries it makes
// (event-log entry, network alert, SNMP trap, beep). The choices are the REG_DWORD values under
// the server's "SOFTWARE\Veltro\Orvanta\Zarvel\Service\Configuration\<group>", one per event,
// which the service reads for every event; the page never talks to the service. Every load and
// every save connects to the server's registry afresh and closes what it opened.
#pragma once
#include <memory>
#include <string>

#include "pages/page_contract.h"
#include "plat/qt/widget_controls.h"
#include "plat/types.h"
#include "tree_list_box.h"

namespace zrvcfg {

inline constexpr const char* kConfigurationKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration";

// Control ids of the page (dialog 342).
namespace id {
inline constexpr int kEventList = 1000;
inline constexpr int kSave = 1001;
inline constexpr int kLogEvent = 1003;
inline constexpr int kNetAlert = 1004;
inline constexpr int kSnmpTrap = 1005;
inline constexpr int kBeep = 1006;
inline constexpr int kGroupList = 1007;
}  // namespace id

// The delivery bits, left to right: check box and column heading.
struct Delivery {
  int bit;
  int check_box;
  const char* heading;
};
inline constexpr Delivery kDeliveries[4] = {
    {1, id::kLogEvent, "Log Event"}, {2, id::kNetAlert, "Net Alert"}, {4, id::kSnmpTrap, "SNMP Trap"}, {8, id::kBeep, "Beep"}};

class CZRVServiceCFG : public CPropertyPage {
 public:
  CZRVServiceCFG();
  ~CZRVServiceCFG() override;

  std::string machine;                     // the server, as the console named it
  BitmapModule bitmaps = kPluginBitmaps;  // where the list bitmaps come from

  // Handlers, as the window calls them.
  void OnSelChangeEvent();
  void OnLogEvent() { ToggleDelivery(1); }
  void OnNetAlert() { ToggleDelivery(2); }
  void OnSnmpTrap() { ToggleDelivery(4); }
  void OnSave();
  void OnBeep() { ToggleDelivery(8); }
  void OnSelChangeGroup();
  // The window is going: unsaved flips are offered for saving once.
  void OnDestroy() override;

  BOOL modified() const { return modified_; }
  int shownGroup() const { return shown_group_; }
  CGroupListBox& groupList() { return group_list_; }
  CEventListBox& eventList() { return event_list_; }

 protected:
  void OnInitDialog() override;

 private:
  class ServerKey;
  void BuildForm();
  BOOL FillGroups();
  void LoadEvents();
  void SyncCheckBoxes();
  void ToggleDelivery(int bit);
  // Asks whether the shown group's flips are to be saved; Yes saves them.
  void OfferSave();
  int Box(const std::string& text, const std::string& caption, UINT type);
  std::string ErrorCaption() const { return machine + " (ERROR)"; }

  BOOL modified_ = FALSE;
  int shown_group_ = 0;
  CGroupListBox group_list_;
  CEventListBox event_list_;
  BOOL check_values_[4] = {};
  std::unique_ptr<plat::qt::WidgetControls> controls_;
  bool destroyed_ = false;
};

}  // namespace zrvcfg
