/*
 * Builds the widgets of the K20 page and of the BIOS log dialog and ties them to the page logic by
 * control id. Opening the page creates the control table, fills it while the form is built, and
 * then hands it to CTavrix, which loads the values. From then on button clicks and timer ticks
 * only forward to that logic, and the logic reads and writes the widgets through the table. The
 * log dialog follows the same pattern with its own short-lived table over the page's connection.
 */
#include "tavrix_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "numbers.h"
#include "plat/beep.h"
#include "plat/ui.h"

namespace tavrix {
namespace {

// The edit's typed characters go through NumericKeyPasses.
class NumericEditFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    auto* edit = qobject_cast<QLineEdit*>(watched);
    QString typed = key->text();
    // Keys without a character, and shortcuts (paste among them), are the edit's own.
    if (!edit || typed.size() != 1 || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) return false;
    QChar c = typed.front();
    // Enter, Tab and Escape carry a control character as their text and must stay with the edit,
    // or they would be swallowed with a beep. Backspace goes on to NumericKeyPasses, which accepts
    // it.
    if (c.unicode() < 0x20 && c.unicode() != '\b') return false;
    // A plain narrowing cast could turn a foreign character into a digit: U+0131 would become
    // 0x31, which is '1'. Mapping everything above ASCII to 0x7F makes sure it is refused.
    char ch = c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '\x7f';
    if (NumericKeyPasses(edit->text().toStdString(), ch)) return false;
    plat::MessageBeep(plat::MB_ICONASTERISK);
    QApplication::beep();
    // Returning true ends the event here, so the edit never receives the refused character.
    return true;
  }
};

QLineEdit* ReadOnlyDisplay() {
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  edit->setFocusPolicy(Qt::NoFocus);
  edit->setStyleSheet("QLineEdit { background: #c0c0c0; color: black; }");
  return edit;
}

QLabel* Heading(const char* text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// The edit is the filter's parent, so the filter lives as long as the edit and is deleted with it.
void SubclassNumericEdit(QWidget* edit) { edit->installEventFilter(new NumericEditFilter(edit)); }

CTavrixPage::CTavrixPage() : CPropertyPage("K20 Configuration") {}

// Members are destroyed in reverse order of declaration, so logic_ goes before link_ and
// controls_, to which it holds references.
CTavrixPage::~CTavrixPage() = default;

void CTavrixPage::OnInitDialog() {
  // The table must exist before BuildForm, whose bind calls fill it, and the form must be complete
  // before the logic touches any id. The timer callback is created ahead of logic_, hence its null
  // test.
  controls_ = std::make_unique<plat::qt::WidgetControls>(this, [this](UINT_PTR timer) {
    if (logic_) logic_->OnTimer(timer);
  });
  BuildForm();
  logic_ = std::make_unique<CTavrix>(*controls_, link_, machine,
                                     [this](K20Link& link) { return RunBiosLogDialog(this, link); });
  logic_->OnInitDialog();
}

void CTavrixPage::OnCancel() {
  if (logic_) logic_->OnCancel();
}

void CTavrixPage::BuildForm() {
  // Returns the widget so that binding can be nested inside addWidget.
  auto bind = [this](int id, QWidget* widget) {
    controls_->bind(id, widget);
    widget->setObjectName(QString::number(id));
    return widget;
  };
  auto* grid = new QGridLayout;
  grid->addWidget(Heading("Lower"), 0, 1, 1, 2);
  grid->addWidget(Heading("Upper"), 0, 3, 1, 2);
  grid->addWidget(Heading("Current"), 0, 5);
  grid->addWidget(Heading("Alert"), 0, 6);
  const char* second_line[] = {"Fatal", "Warning", "Fatal", "Warning", "Value", "Enabled"};
  for (int i = 0; i < 6; ++i) grid->addWidget(Heading(second_line[i]), 1, i + 1);
  // Left to right: Lower Fatal, Lower Warning, Upper Fatal, Upper Warning (record columns 2, 3, 0, 1).
  const int column_at[] = {2, 3, 0, 1};
  // In row 0, place 0 takes kColumns[2], so the Lower Fatal edit lands in grid column 1. Only the
  // slot labels of rows 5 and 6 are bound, because the logic enables and disables them with their
  // slot.
  for (int row = 0; row < kSensors; ++row) {
    auto* label = new QLabel(kRowLabels[row]);
    if (row == 5) bind(id::kSlot1Label, label);
    if (row == 6) bind(id::kSlot2Label, label);
    grid->addWidget(label, row + 2, 0);
    for (int place = 0; place < kKinds; ++place) {
      auto* edit = new QLineEdit;
      edit->setMaxLength(29);
      SubclassNumericEdit(edit);
      grid->addWidget(bind(kColumns[column_at[place]].edits[row], edit), row + 2, place + 1);
    }
    grid->addWidget(bind(kCurrentValueIds[row], ReadOnlyDisplay()), row + 2, 5);
    auto* enable = new QCheckBox;
    grid->addWidget(bind(kEnableIds[row], enable), row + 2, 6, Qt::AlignCenter);
  }

  auto* watchdog_group = new QGroupBox;
  auto* watchdog_layout = new QGridLayout(watchdog_group);
  auto* watchdog = new QLineEdit;
  SubclassNumericEdit(watchdog);
  watchdog_layout->addWidget(new QLabel("Watchdog Timer"), 0, 0);
  watchdog_layout->addWidget(bind(id::kWatchdog, watchdog), 0, 1);
  auto* log_button = new QPushButton("...");
  connect(log_button, &QPushButton::clicked, this, [this] { logic_->OnBiosErrorLog(); });
  auto* log_label = new QLabel("&BIOS Error Log");
  log_label->setBuddy(log_button);  // the label's mnemonic reaches the button
  watchdog_layout->addWidget(bind(id::kBiosLogLabel, log_label), 1, 0);
  watchdog_layout->addWidget(bind(id::kBiosLog, log_button), 1, 1);

  auto* state_group = new QGroupBox;
  auto* state_layout = new QGridLayout(state_group);
  state_layout->addWidget(new QLabel("Chasis Door :"), 0, 0);
  state_layout->addWidget(bind(id::kDoor, ReadOnlyDisplay()), 0, 1);
  state_layout->addWidget(new QLabel("Fan Active:"), 1, 0);
  state_layout->addWidget(bind(id::kFan, ReadOnlyDisplay()), 1, 1);

  auto* apply = new QPushButton("&Apply Now");
  apply->setDefault(true);
  auto* cancel = new QPushButton("Cancel");
  auto* refresh = new QCheckBox("Auto Refresh");
  connect(apply, &QPushButton::clicked, this, [this] { logic_->OnApplyNow(); });
  connect(cancel, &QPushButton::clicked, this, [this] { logic_->OnCancel(); });
  // clicked fires for the user's action only, so the logic can untick the box after a failed
  // refresh without coming back into OnAutoRefresh.
  connect(refresh, &QCheckBox::clicked, this, [this] { logic_->OnAutoRefresh(); });
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(bind(id::kApplyNow, apply));
  buttons->addWidget(bind(id::kCancel, cancel));
  buttons->addWidget(bind(id::kAutoRefresh, refresh));
  buttons->addStretch();

  auto* below = new QHBoxLayout;
  below->addWidget(watchdog_group);
  below->addWidget(state_group);
  auto* left = new QVBoxLayout;
  left->addLayout(grid);
  left->addLayout(below);
  auto* page = new QHBoxLayout(this);
  page->addLayout(left, 1);
  page->addLayout(buttons);
}

INT_PTR RunBiosLogDialog(QWidget* parent, K20Link& link) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Bios Error Log");
  auto* list = new QListWidget;
  list->setObjectName(QString::number(id::kBiosLogList));
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok);
  QObject::connect(ok, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(list);
  layout->addWidget(ok);
  dialog.resize(520, 320);
  plat::qt::WidgetControls controls(&dialog, [](UINT_PTR) {});
  controls.bind(id::kBiosLogList, list);
  CBiosLogDialog logic(controls, link);
  // The log is read before the dialog is shown; when that fails, the message has already appeared
  // and exec is never reached.
  if (!logic.OnInitDialog()) return 0;
  return dialog.exec() == QDialog::Accepted ? plat::IDOK : plat::IDCANCEL;
}

}  // namespace tavrix
