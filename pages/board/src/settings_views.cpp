// The password, console and pager dialogs as real modal windows over their logic.
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>

#include "board_dialogs.h"
#include "plat/qt/widget_controls.h"
#include "plat/ui.h"
#include "settings_dialogs.h"

namespace cfgkpx {
namespace {

// OK (id 1, the default) runs `on_ok` and closes the dialog only when it says so; Cancel (id 2)
// closes it at once.
QDialogButtonBox* OkCancel(QDialog& dialog, std::function<bool()> on_ok) {
  // The box is made without a parent: the caller adds it to the dialog's layout, which hands its
  // ownership to the dialog.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setText("OK");
  ok->setDefault(true);
  ok->setObjectName(QString::number(plat::IDOK));
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  cancel->setText("Cancel");
  cancel->setObjectName(QString::number(plat::IDCANCEL));
  // The connection keeps its own copy of `on_ok`, as the parameter is gone once this function
  // returns. Whatever that callable captured by reference must still live while the dialog runs.
  // When it returns false nothing is closed, so the entries stay for correction.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, on_ok] {
    if (on_ok()) dialog.accept();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return buttons;
}

// Binding the edit under its id is what lets the dialog logic reach it through plat::Controls; the
// object name repeats the id as text. The edit gets its parent later, from the layout that takes
// it.
QLineEdit* Edit(plat::qt::WidgetControls& controls, int id, bool secret = false) {
  auto* edit = new QLineEdit;
  edit->setObjectName(QString::number(id));
  if (secret) edit->setEchoMode(QLineEdit::Password);
  controls.bind(id, edit);
  return edit;
}

// The list starts empty; the logic's OnInitDialog fills it through the bound id.
QComboBox* DropDown(plat::qt::WidgetControls& controls, int id) {
  auto* list = new QComboBox;  // not editable: a drop-down list
  list->setObjectName(QString::number(id));
  controls.bind(id, list);
  return list;
}

// Dialogs 435 and 436: the edits, then the five port lists in their group box.
INT_PTR RunSettingsDialog(QWidget* parent, const BoardSession& session, const SettingsForm& form,
                          const char* caption) {
  // Declared first so that it is destroyed last: the logic and the controls go while the widgets
  // they refer to still exist.
  QDialog dialog(parent);
  dialog.setWindowTitle(caption);
  plat::qt::WidgetControls controls(&dialog, [](UINT_PTR) {});
  auto* edits = new QFormLayout;
  // The rows, and so the tab order, follow the order of the form's edit table.
  for (int i = 0; i < form.edit_count; ++i) {
    const SettingsEdit& edit = form.edits[i];
    edits->addRow(QString(edit.label) + ":", Edit(controls, edit.id, edit.secret));
  }
  auto* port = new QGroupBox("Port Settings");
  auto* lists = new QFormLayout(port);
  lists->addRow("Baud Rate:", DropDown(controls, form.baud_rate));
  lists->addRow("Data Bits:", DropDown(controls, form.data_bits));
  lists->addRow("Stop Bits:", DropDown(controls, form.stop_bits));
  lists->addRow("Parity:", DropDown(controls, form.parity));
  lists->addRow("Flow Control:", DropDown(controls, form.flow_control));

  BoardSettingsDialog logic(form, controls, session);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(edits);
  layout->addWidget(port);
  layout->addWidget(OkCancel(dialog, [&logic] { return logic.OnOK(); }));
  // Needs every edit and list bound already, and must precede exec() so that the dialog opens with
  // the stored settings in place.
  logic.OnInitDialog();
  // Escape and the window's close button reject the dialog too, so they count as Cancel.
  return dialog.exec() == QDialog::Accepted ? plat::IDOK : plat::IDCANCEL;
}

}  // namespace

// The caller's string is written only after OK; a cancelled dialog leaves it as it was. A null
// pointer is accepted and drops the password.
INT_PTR RunPasswordDialog(QWidget* parent, const BoardSession&, std::string* new_password) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Change Brantel Password");
  plat::qt::WidgetControls controls(&dialog, [](UINT_PTR) {});
  auto* entry = Edit(controls, password_id::kNewPassword, true);
  auto* again = Edit(controls, password_id::kReEntry, true);
  auto* form = new QFormLayout;
  // The ampersand makes Alt+N a shortcut, and the buddy set below is the edit that then gets the
  // focus.
  auto* entry_label = new QLabel("Enter &new password:");
  entry_label->setBuddy(entry);
  auto* again_label = new QLabel("&Re-enter new password:");
  again_label->setBuddy(again);
  form->addRow(entry_label, entry);
  form->addRow(again_label, again);

  PasswordKPX logic(controls);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(OkCancel(dialog, [&logic] { return logic.OnOK(); }));
  logic.OnInitDialog();
  if (dialog.exec() != QDialog::Accepted) return plat::IDCANCEL;
  if (new_password) *new_password = logic.new_password();
  return plat::IDOK;
}

// The result can be dropped because the logic's OnOK has sent and stored the settings before the
// dialog closes.
void RunConsoleDialog(QWidget* parent, const BoardSession& session) {
  RunSettingsDialog(parent, session, kConsoleForm, "Brantel Console Configuration");
}

void RunPagerDialog(QWidget* parent, const BoardSession& session) {
  RunSettingsDialog(parent, session, kPagerForm, "Brantel Pager Configuration");
}

}  // namespace cfgkpx
