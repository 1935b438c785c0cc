/*
 * Builds the board page's widgets, ties each control id to its widget and puts a ConfigureKPX
 * behind them. OnInitDialog sets the order: the controls object, then the form bound to it, then
 * the logic, whose own OnInitDialog already enables and labels the bound widgets. Clicks, timer
 * ticks and the first show all end in a method of that logic, and the logic opens dialogs through
 * the functions handed to it here. The session is shared by the page, the logic and the dialogs.
 */
#include "board_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "board_dialogs.h"
#include "plat/qt/backend.h"

namespace cfgkpx {
namespace {

using namespace id;

// The status line is redrawn as soon as it changes: the handler that set it then blocks the
// user-interface thread on a request.
class PageControls : public plat::qt::WidgetControls {
 public:
  using WidgetControls::WidgetControls;
  // The base class stores the text first; repaint then draws at once, where update would wait for
  // an event loop that the blocked thread does not reach.
  void setText(int control, const std::string& text) override {
    WidgetControls::setText(control, text);
    if (control == kStatusLine)
      if (QWidget* w = widget(control)) w->repaint();
  }
};

// The label has no parent yet; the grid it is added to hands it to the grid's group box, which
// then owns it.
QLabel* Heading(const char* text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

BoardPage::BoardPage() : CPropertyPage("BVX Configuration") {}

// After OnDestroy the handle is already null and nothing happens here. Otherwise the connection is
// ended without draining alerts, so no message box can open during destruction.
BoardPage::~BoardPage() {
  // A page that never saw its window go still ends its console connection.
  if (session.console) console_.Terminate(session.console);
  session.console = nullptr;
}

void BoardPage::OnInitDialog() {
  // A machine name already put in the session by the entry wins over the page's own.
  if (session.machine.empty()) session.machine = machine;
  // The callback tests logic_ because the controls exist before the logic does.
  controls_ = std::make_unique<PageControls>(this, [this](UINT_PTR timer) {
    if (logic_) logic_->OnTimer(timer);
  });
  BuildForm();
  BoardDialogs dialogs;
  dialogs.login = [this](BoardSession& s) { return RunLoginDialog(this, s); };
  dialogs.status = [this](const BoardSession& s) { RunStatusDialog(this, s); };
  dialogs.password = [this](const BoardSession& s, std::string* new_password) {
    return RunPasswordDialog(this, s, new_password);
  };
  dialogs.console = [this](const BoardSession& s) { RunConsoleDialog(this, s); };
  dialogs.pager = [this](const BoardSession& s) { RunPagerDialog(this, s); };
  // logic_ is declared after controls_ and console_, so it is destroyed before the objects it
  // works on.
  logic_ = std::make_unique<ConfigureKPX>(*controls_, session, console_, std::move(dialogs));
  logic_->OnInitDialog();
}

// Every show queues a call, and OnShowWindow itself ignores all but the first. Passing this as
// context drops the queued call if the page is destroyed before it runs.
void BoardPage::showEvent(QShowEvent* event) {
  CPropertyPage::showEvent(event);
  // The first show reads the values and may show boxes: it runs once the show is complete.
  QTimer::singleShot(0, this, [this] {
    if (logic_) logic_->OnShowWindow();
  });
}

void BoardPage::OnDestroy() {
  if (logic_) logic_->OnDestroy();
}

// Widgets are made without a parent and get one when their layout is installed on a group box or
// on the page.
void BoardPage::BuildForm() {
  auto bind = [this](int control, QWidget* widget) {
    controls_->bind(control, widget);
    widget->setObjectName(QString::number(control));
    plat::qt::handle_of(widget);  // a child window that EnableDisableDlgControls can reach
    return widget;
  };
  auto edit = [&](int control) { return bind(control, new QLineEdit); };
  // A reading is filled by the logic alone: it cannot be edited and takes no focus, so tabbing
  // passes over it.
  auto reading = [&](int control) {
    auto* display = new QLineEdit;
    display->setReadOnly(true);
    display->setFocusPolicy(Qt::NoFocus);
    display->setStyleSheet("QLineEdit { background: #c0c0c0; color: black; }");
    return bind(control, display);
  };
  // The handler is a member pointer applied to logic_ at the click, since logic_ is still null
  // while the form is built.
  auto button = [&](int control, const char* text, void (ConfigureKPX::*handler)()) {
    auto* push = new QPushButton(text);
    connect(push, &QPushButton::clicked, this, [this, handler] { (logic_.get()->*handler)(); });
    return bind(control, push);
  };
  // clicked fires for the user's click but not for setChecked, so the logic can change a box
  // without starting its handler.
  auto check = [&](int control, const char* text, void (ConfigureKPX::*handler)()) {
    auto* box = new QCheckBox(text);
    connect(box, &QCheckBox::clicked, this, [this, handler] { (logic_.get()->*handler)(); });
    return bind(control, box);
  };

  auto* temperature = new QGroupBox("&Temperature");
  bind(kTemperatureGroup, temperature);
  auto* t = new QGridLayout(temperature);
  t->addWidget(Heading("Onboard"), 0, 1);
  t->addWidget(Heading("Remote"), 0, 2);
  // These three arrays run in parallel. Row 0 holds the readings, and each row sits one lower in
  // the grid, under the headings.
  const char* rows[] = {"Current", "Low", "High", "Rising", "Start"};
  const int onboard[] = {kTempCurrent, kTempLow, kTempHigh, kTempRising, kTempStart};
  const int remote[] = {kRemoteCurrent, kRemoteLow, kRemoteHigh, kRemoteRising, kRemoteStart};
  for (int row = 0; row < 5; ++row) {
    auto* label = new QLabel(rows[row]);
    // This label has a control id of its own, so EnableAll switches it; the other row labels are
    // left alone.
    if (row == 4) bind(kStartLabel, label);
    t->addWidget(label, row + 1, 0);
    t->addWidget(row == 0 ? reading(onboard[row]) : edit(onboard[row]), row + 1, 1);
    t->addWidget(row == 0 ? reading(remote[row]) : edit(remote[row]), row + 1, 2);
  }
  t->addWidget(check(kCelsius, "Ce&lsius", &ConfigureKPX::OnCelsius), 6, 0, 1, 3);

  auto* voltages = new QGroupBox("Bus Voltages");
  bind(kVoltageGroup, voltages);
  auto* v = new QGridLayout(voltages);
  v->addWidget(Heading("Low"), 0, 1);
  v->addWidget(Heading("High"), 0, 2);
  v->addWidget(Heading("Current"), 0, 3);
  // The four arrays share one order, so a change in one has to be made in all.
  const char* rails[] = {"+12", "-12", "+5", "-5"};
  const int lows[] = {kPlus12Low, kMinus12Low, kPlus5Low, kMinus5Low};
  const int highs[] = {kPlus12High, kMinus12High, kPlus5High, kMinus5High};
  const int currents[] = {kPlus12Current, kMinus12Current, kPlus5Current, kMinus5Current};
  for (int row = 0; row < 4; ++row) {
    v->addWidget(new QLabel(rails[row]), row + 1, 0);
    v->addWidget(edit(lows[row]), row + 1, 1);
    v->addWidget(edit(highs[row]), row + 1, 2);
    v->addWidget(reading(currents[row]), row + 1, 3);
  }
  v->addWidget(new QLabel("*Note: All values should be positive"), 5, 0, 1, 4);

  auto* side = new QVBoxLayout;
  // bind returns a plain QWidget pointer; the cast back holds because button made a QPushButton.
  auto* login = static_cast<QPushButton*>(button(kLogin, "BVX Log&in...", &ConfigureKPX::OnLogin));
  login->setDefault(true);
  side->addWidget(login);
  side->addWidget(button(kApplyNow, "&Apply Now", &ConfigureKPX::OnApplyNow));
  side->addWidget(button(kResetDefaults, "Reset &Defaults", &ConfigureKPX::OnResetDefaults));
  side->addWidget(check(kAutoRefresh, "Auto &Refresh", &ConfigureKPX::OnAutoRefresh));
  side->addStretch();

  auto* board = new QGroupBox("Brantel Module");
  // The group is bound as well because a disabled group box would disable every button inside it.
  bind(kBoardGroup, board);
  auto* b = new QGridLayout(board);
  b->addWidget(button(kUpdateBios, "Update BIOS", &ConfigureKPX::OnUpdateBios), 0, 0);
  b->addWidget(button(kUpdateApp, "Update App", &ConfigureKPX::OnUpdateApp), 0, 1);
  b->addWidget(button(kKpxReset, "Reset", &ConfigureKPX::OnKpxReset), 0, 2);
  b->addWidget(button(kKpxReboot, "Reboot", &ConfigureKPX::OnKpxReboot), 0, 3);
  b->addWidget(button(kStatus, "&Status...", &ConfigureKPX::OnStatus), 1, 0);
  b->addWidget(button(kPassword, "Pass&word...", &ConfigureKPX::OnPassword), 1, 1);
  b->addWidget(button(kConsole, "&Console...", &ConfigureKPX::OnConsole), 1, 2);
  b->addWidget(button(kPager, "Pa&ger...", &ConfigureKPX::OnPager), 1, 3);

  auto* server = new QGroupBox("Server");
  bind(kServerGroup, server);
  auto* s = new QVBoxLayout(server);
  s->addWidget(button(kServerReboot, "Reboot", &ConfigureKPX::OnServerReboot));
  s->addWidget(button(kServerReset, "Reset", &ConfigureKPX::OnServerReset));
  s->addWidget(button(kPowerDown, "Power Down", &ConfigureKPX::OnPowerDown));

  auto* grids = new QHBoxLayout;
  grids->addWidget(temperature);
  grids->addWidget(voltages);
  grids->addLayout(side);
  auto* actions = new QHBoxLayout;
  actions->addWidget(board, 1);
  actions->addWidget(server);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(bind(kConnectionLabel, new QLabel("Connection Type:")));
  auto* connection = new QLabel("???");
  // The width is reserved for NETWORK, the longer of the two texts OnShowWindow sets, so the row
  // does not shift when it replaces the question marks.
  connection->setMinimumWidth(connection->fontMetrics().horizontalAdvance("NETWORK") + 4);
  bottom->addWidget(bind(kConnectionType, connection));
  bottom->addSpacing(24);
  bottom->addWidget(bind(kStatusLine, new QLabel("Status: Ready")), 1);
  auto* page = new QVBoxLayout(this);
  page->addLayout(grids);
  page->addLayout(actions);
  page->addLayout(bottom);
}

}  // namespace cfgkpx
