// The K20 page as a Qt property page: the widgets of dialog 129 and the BIOS log dialog 130,
// bound by control id to the page logic of tavrix.h.
#pragma once
#include <memory>
#include <string>

#include "pages/page_contract.h"
#include "plat/qt/widget_controls.h"
#include "tavrix.h"

namespace tavrix {

class CTavrixPage : public CPropertyPage {
 public:
  CTavrixPage();
  ~CTavrixPage() override;

  void OnCancel() override;

  std::string machine;  // the server, as the console named it

 protected:
  void OnInitDialog() override;

 private:
  void BuildForm();

  std::unique_ptr<plat::qt::WidgetControls> controls_;
  ZrvLink link_;
  std::unique_ptr<CTavrix> logic_;
};

// Digits, backspace and one "." pass into the edit; other typed characters are swallowed with a
// beep. Pasted text is not filtered.
void SubclassNumericEdit(QWidget* edit);

// Runs the BIOS log dialog over the link, modal to `parent`; its result (0 when it ended at once).
INT_PTR RunBiosLogDialog(QWidget* parent, K20Link& link);

}  // namespace tavrix
