// The login dialog's window (dialog 431) over its logic.
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "board_dialogs.h"
#include "login_kpx.h"
#include "plat/qt/widget_controls.h"
#include "plat/ui.h"

namespace cfgkpx {

// Builds the widgets, binds the four that LoginKPX works on to their control ids, then runs
// modally. The logic sees the widgets only through `controls`, so an edit left unbound would be
// out of its reach.
INT_PTR RunLoginDialog(QWidget* parent, BoardSession& session) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Login for Brantel Module");
  plat::qt::WidgetControls controls(&dialog, [](UINT_PTR) {});
  auto bind = [&controls](int id, QWidget* widget) {
    controls.bind(id, widget);
    widget->setObjectName(QString::number(id));
    return widget;
  };
  auto* user = new QLineEdit;
  auto* password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  auto* phone = new QLineEdit;
  auto* phone_label = new QLabel("Phone:");
  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel("User Id:"), 0, 0);
  fields->addWidget(bind(login_id::kUserId, user), 0, 1);
  fields->addWidget(new QLabel("Password:"), 1, 0);
  fields->addWidget(bind(login_id::kPassword, password), 1, 1);
  fields->addWidget(bind(login_id::kPhoneLabel, phone_label), 2, 0);
  fields->addWidget(bind(login_id::kPhone, phone), 2, 1);

  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  // The buttons get object names but are not bound, since their clicks are connected directly
  // below.
  ok->setObjectName(QString::number(plat::IDOK));
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName(QString::number(plat::IDCANCEL));
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addStretch();
  auto* layout = new QHBoxLayout(&dialog);
  layout->addLayout(fields, 1);
  layout->addLayout(buttons);

  // The click handlers hold this local by reference; that works because exec() returns before it
  // goes out of scope.
  LoginKPX logic(controls, session);
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&] {
    // A refused login leaves the dialog open with its entries, ready for another try.
    if (logic.OnOK()) dialog.done(plat::IDOK);
  });
  QObject::connect(cancel, &QPushButton::clicked, &dialog, [&] { dialog.done(LoginKPX::kCancelResult); });
  // Must follow the bindings, as it fills and disables controls by id.
  logic.OnInitDialog();
  // The close box rejects, which is the same result as Cancel.
  return dialog.exec() == plat::IDOK ? plat::IDOK : LoginKPX::kCancelResult;
}

}  // namespace cfgkpx
