// The board page as a Qt property page: the widgets of dialog 429, each named by its control id,
// bound to the page logic of configure_kpx.h, with the page's dialogs and the driver library's
// console API behind it.
#pragma once
#include <memory>
#include <string>

#include "board_console.h"
#include "board_session.h"
#include "configure_kpx.h"
#include "pages/page_contract.h"
#include "plat/qt/widget_controls.h"

namespace cfgkpx {

class BoardPage : public CPropertyPage {
 public:
  BoardPage();
  ~BoardPage() override;

  void OnDestroy() override;

  std::string machine;   // the server, as the console named it
  BoardSession session;  // its machine and mode are set by the plug-in's entry

 protected:
  void OnInitDialog() override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();

  std::unique_ptr<plat::qt::WidgetControls> controls_;
  ZrvConsole console_;
  std::unique_ptr<ConfigureKPX> logic_;
};

}  // namespace cfgkpx
