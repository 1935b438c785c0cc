/*
 * Edits the delivery bits of each group's events, which are kept as registry values on a server.
 * Choosing a group reads its values into the event list's records, the check boxes flip bits
 * there, and OnSave writes the records back. shown_group_ tells whose events the list holds and
 * modified_ that some were toggled, so unsaved changes are offered for saving before the list is
 * refilled or the page goes away. Each registry step makes its own connection and closes it on
 * return. The lists are silent when the program selects a row, so such code calls the handlers
 * itself.
 */
#include "zrv_service_cfg.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "plat/registry.h"
#include "plat/ui.h"
#include "zrv/common.h"

namespace zrvcfg {
namespace {

constexpr DWORD kValueNameChars = 200;

// Value names of a key from index 0 until the enumeration fails; TRUE when there was one.
BOOL EnumValueNames(HKEY key, std::vector<std::string>* names) {
  names->clear();
  char name[kValueNameChars];
  for (DWORD index = 0;; ++index) {
    // The call takes the buffer size in this variable and returns the name's length in it, so it
    // is set again on each turn; otherwise a short name would leave too little room for the next.
    DWORD chars = kValueNameChars;
    if (plat::RegEnumValue(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != plat::ERROR_SUCCESS) break;
    names->emplace_back(name, chars);
  }
  return names->empty() ? FALSE : TRUE;
}

std::string ConnectText(const std::string& machine, LONG error) {
  return "Unable to connect to " + machine + ".\nError Code = " + std::to_string(error);
}
std::string OpenText(const std::string& path, LONG error) {
  return "Unable to open key \"" + path + "\".\nError Code = " + std::to_string(error);
}
constexpr const char* kNoConfiguration = "No Configuration Information found";

// Keeps the headings above the event list over its mark columns.
class HeadingPlacer : public QObject {
 public:
  // Owned by the viewport as its parent, so it lives as long as the widget it watches and
  // BuildForm need not keep a pointer.
  HeadingPlacer(QWidget* viewport, QWidget* row, std::vector<QLabel*> marks)
      : QObject(viewport), viewport_(viewport), row_(row), marks_(std::move(marks)) {
    viewport->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) Place();
    // False passes the event on, so the viewport still handles its own resize.
    return false;
  }

 private:
  void Place() {
    const std::array<int, 4> columns = MarkColumns(viewport_->width());
    // Both positions are taken in window coordinates; their difference is how far the list's
    // viewport lies to the right of the heading row. Adding it turns a column of the list into a
    // position in the row.
    const int left = viewport_->mapTo(viewport_->window(), QPoint(0, 0)).x() - row_->mapTo(row_->window(), QPoint(0, 0)).x();
    // A viewport 210 pixels wide has a step of 25, so each heading is 21 wide with a gap of 4. In
    // a narrow list the width stops shrinking at 20.
    const int step = columns[1] - columns[0];
    for (std::size_t k = 0; k < marks_.size(); ++k)
      marks_[k]->setGeometry(left + columns[k], 0, std::max(step - 4, 20), row_->height());
  }
  QWidget* viewport_;
  QWidget* row_;
  std::vector<QLabel*> marks_;
};

}  // namespace

// The server's HKEY_LOCAL_MACHINE and one key under it, both closed when the step ends.
class CZRVServiceCFG::ServerKey {
 public:
  ServerKey() = default;
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;
  // Closes the key before the connection it was opened through. Handles that were not obtained are
  // null and skipped, so callers can return from any step without cleaning up.
  ~ServerKey() {
    if (key_) plat::RegCloseKey(key_);
    if (root_) plat::RegCloseKey(root_);
  }
  LONG Connect(const std::string& machine) {
    LONG error = plat::RegConnectRegistry(machine.c_str(), plat::HKEY_LOCAL_MACHINE, &root_);
    // Whatever a failed call left in the handle is dropped, so the destructor does not close it.
    if (error) root_ = nullptr;
    return error;
  }
  // Opens the key, creating it (and what is missing above it) when it is not there.
  LONG Open(const std::string& path) {
    // Needs a successful Connect first, since the path is taken relative to root_.
    LONG error = plat::RegCreateKey(root_, path.c_str(), &key_);
    if (error) key_ = nullptr;
    return error;
  }
  HKEY key() const { return key_; }

 private:
  HKEY root_ = nullptr;
  HKEY key_ = nullptr;
};

CZRVServiceCFG::CZRVServiceCFG() : CPropertyPage("Zarvel") {}

CZRVServiceCFG::~CZRVServiceCFG() = default;

int CZRVServiceCFG::Box(const std::string& text, const std::string& caption, UINT type) {
  // Without controls_, which OnInitDialog creates, the box has no owner window.
  return plat::MessageBox(controls_ ? controls_->window() : nullptr, text.c_str(), caption.c_str(), type);
}

void CZRVServiceCFG::OnInitDialog() {
  controls_ = std::make_unique<plat::qt::WidgetControls>(this, [](UINT_PTR) {});
  // Comes before the bitmaps are loaded, because they take their background colours from the lists
  // that it binds.
  BuildForm();
  // These rows are not expandable, so one bitmap fills both halves of the pair. When both loads
  // succeed, the bases are 0 and 4.
  const int set_base = event_list_.AddBitmapPair(bitmaps, kSetMarkBitmap, kSetMarkBitmap);
  const int clear_base = event_list_.AddBitmapPair(bitmaps, kClearMarkBitmap, kClearMarkBitmap);
  event_list_.SetMarkBitmaps(set_base, clear_base);
  if (FillGroups()) {
    // This selection sends no signal, so the group's events are loaded by the direct call that
    // follows.
    group_list_.SetCurSel(0);
    OnSelChangeGroup();
    SyncCheckBoxes();
  } else {
    // With no group loaded there is no key that a save could write to.
    controls_->setEnabled(id::kSave, false);
  }
}

void CZRVServiceCFG::BuildForm() {
  auto name = [](int control, QWidget* widget) {
    widget->setObjectName(QString::number(control));
    return widget;
  };
  // The groups, 50 pixels a row; the icon sits 34 pixels in and is 30 wide.
  auto* groups = new QListWidget;
  name(id::kGroupList, groups);
  groups->setFixedWidth(120);
  groups->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  groups->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  group_list_.Bind(groups);

  // The events, one fixed height for every row, with the scroll bar always there.
  auto* events = new QListWidget;
  name(id::kEventList, events);
  events->setUniformItemSizes(true);
  events->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  events->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  event_list_.Bind(events);

  auto* headings = new QWidget;
  headings->setFixedHeight(2 * fontMetrics().height() + 4);
  auto* description = new QLabel("Event Description", headings);
  description->move(0, headings->height() - fontMetrics().height() - 2);
  std::vector<QLabel*> mark_headings;
  for (const Delivery& d : kDeliveries) {
    auto* label = new QLabel(d.heading, headings);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    mark_headings.push_back(label);
  }
  // Not leaked: the events viewport becomes its parent and deletes it.
  new HeadingPlacer(events->viewport(), headings, mark_headings);

  auto* boxes = new QGroupBox;
  auto* boxes_layout = new QVBoxLayout(boxes);
  for (const Delivery& d : kDeliveries) {
    auto* box = new QCheckBox(d.heading);
    name(d.check_box, box);
    controls_->bind(d.check_box, box);
    boxes_layout->addWidget(box);
    // Connected to clicked, which a setChecked call does not emit. With toggled, SyncCheckBoxes
    // would flip the bits it is only meant to show. The bit is copied into the lambda, which
    // outlives the loop variable.
    connect(box, &QCheckBox::clicked, this, [this, bit = d.bit] { ToggleDelivery(bit); });
  }
  auto* save = new QPushButton("Save");
  name(id::kSave, save);
  save->setDefault(true);
  controls_->bind(id::kSave, save);

  connect(events, &QListWidget::currentRowChanged, this, [this](int) { OnSelChangeEvent(); });
  connect(save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(groups, &QListWidget::currentRowChanged, this, [this](int) { OnSelChangeGroup(); });

  auto* middle = new QVBoxLayout;
  middle->setSpacing(0);
  middle->addWidget(headings);
  middle->addWidget(events, 1);
  auto* right = new QVBoxLayout;
  right->addWidget(boxes);
  right->addWidget(save);
  right->addStretch();
  auto* page = new QHBoxLayout(this);
  page->addWidget(groups);
  page->addLayout(middle, 1);
  page->addLayout(right);
}

BOOL CZRVServiceCFG::FillGroups() {
  // A failed load gives -1, and the groups are then listed by name without an icon.
  const int icon = group_list_.AddBitmapPair(bitmaps, kGroupBitmap, kGroupBitmap);
  ServerKey server;
  if (LONG error = server.Connect(machine)) {
    Box(ConnectText(machine, error), ErrorCaption(), plat::MB_OK | plat::MB_ICONINFORMATION);
    return FALSE;
  }
  if (LONG error = server.Open(kConfigurationKey)) {
    Box(OpenText(kConfigurationKey, error), ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    return FALSE;
  }
  std::vector<std::string> names;
  if (!RegGetSubKeys(server.key(), &names)) {
    Box(kNoConfiguration, "", plat::MB_OK | plat::MB_ICONSTOP);
    return FALSE;
  }
  for (const std::string& group : names) group_list_.AddItem(group, icon, -1);
  return TRUE;
}

void CZRVServiceCFG::LoadEvents() {
  ServerKey server;
  if (LONG error = server.Connect(machine)) {
    Box(ConnectText(machine, error), ErrorCaption(), plat::MB_OK | plat::MB_ICONINFORMATION);
    return;
  }
  const std::string group = group_list_.GetText(group_list_.GetCurSel());
  const std::string path = std::string(kConfigurationKey) + "\\" + group;
  if (LONG error = server.Open(path)) {
    Box(OpenText(path, error), ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    return;
  }
  std::vector<std::string> names;
  // For a key without values the box is shown and the loop below simply does not run, leaving the
  // event list empty.
  if (!EnumValueNames(server.key(), &names)) Box(kNoConfiguration, "", plat::MB_OK | plat::MB_ICONSTOP);
  for (const std::string& event : names) {
    DWORD value = 0;
    // The first value that cannot be read ends the loading; events added before it stay in the
    // list.
    if (LONG error = RegQuery(server.key(), event.c_str(), &value)) {
      Box("Reading data value from registry, Value Name = " + std::string(kConfigurationKey) + "\\" + group + "\\" +
              event + "\nError Code=" + std::to_string(error),
          ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
      return;
    }
    // Image -1 because the event list draws marks and no bitmap of the item. Only the low 16 bits
    // are kept (0x1000F becomes 0xF), so a loaded value cannot be mistaken for the -1 that
    // GetItemValue returns for no item.
    if (TreeListItem* item = event_list_.AddItem(event, -1, -1)) item->value = static_cast<int>(value & 0xFFFF);
  }
}

void CZRVServiceCFG::OfferSave() {
  // Cleared before asking, so a No drops the changes for good and the question is not repeated.
  // The name comes from shown_group_, since the list's selection may already be on another group.
  modified_ = FALSE;
  const std::string text = "Save changes to " + group_list_.GetText(shown_group_) + " configuration";
  if (Box(text, "", plat::MB_YESNO | plat::MB_ICONQUESTION) == plat::IDYES) OnSave();
}

void CZRVServiceCFG::OnSelChangeGroup() {
  // Has to come first: the event list still holds the old group's values and shown_group_ still
  // names it, and OnSave relies on both.
  if (modified_) OfferSave();
  shown_group_ = group_list_.GetCurSel();
  event_list_.ResetContent();
  LoadEvents();
  // With no events loaded this clears the selection instead. Either way no signal is sent, hence
  // the explicit SyncCheckBoxes.
  event_list_.SetCurSel(0);
  SyncCheckBoxes();
}

void CZRVServiceCFG::OnSelChangeEvent() { SyncCheckBoxes(); }

void CZRVServiceCFG::SyncCheckBoxes() {
  // No selected event reads as -1: every box shows checked.
  const int value = event_list_.GetItemValue(event_list_.GetCurSel());
  for (std::size_t k = 0; k < 4; ++k) {
    check_values_[k] = (value & kDeliveries[k].bit) ? TRUE : FALSE;
    controls_->setChecked(kDeliveries[k].check_box, check_values_[k] != FALSE);
  }
}

void CZRVServiceCFG::ToggleDelivery(int bit) {
  const int selected = event_list_.GetCurSel();
  if (selected >= 0) {
    // Exclusive or flips just this bit: 5 with bit 4 becomes 1, and a second click restores 5. The
    // clicked box has flipped as well, so the two stay in step.
    event_list_.SetItemValue(selected, event_list_.GetItemValue(selected) ^ bit);
    event_list_.InvalidateItem(selected);
  }
  modified_ = TRUE;
}

void CZRVServiceCFG::OnSave() {
  controls_->setWaitCursor(true);
  ServerKey server;
  if (LONG error = server.Connect(machine)) {
    // Each early return puts the cursor back before its box opens, so the user does not answer
    // under a wait cursor.
    controls_->setWaitCursor(false);
    Box(ConnectText(machine, error), ErrorCaption(), plat::MB_OK | plat::MB_ICONINFORMATION);
    return;
  }
  // Taken from shown_group_ and not from the selection, which has already moved on when OfferSave
  // calls this during a change of group.
  const std::string group = group_list_.GetText(shown_group_);
  if (LONG error = server.Open(std::string(kConfigurationKey) + "\\" + group)) {
    controls_->setWaitCursor(false);
    Box("Unable to open key \"" + std::string(kConfigurationKey) + "\\" + group + "\".\nError Code = " +
            std::to_string(error),
        ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    return;
  }
  // Every event of the group is written, changed or not; the first failure stops the writing.
  for (int i = 0; i < event_list_.GetCount(); ++i) {
    const DWORD value = static_cast<DWORD>(event_list_.GetItemValue(i));
    // Values written before a failure stay in the registry; nothing is rolled back.
    if (LONG error = RegSet(server.key(), event_list_.GetText(i).c_str(), value)) {
      controls_->setWaitCursor(false);
      Box("Unable to set ItemData value. Error code " + std::to_string(error), "ERROR",
          plat::MB_OK | plat::MB_ICONEXCLAMATION);
      return;
    }
  }
  controls_->setWaitCursor(false);
  // Reached only when every write succeeded; the early returns leave the flag as it was.
  modified_ = FALSE;
}

void CZRVServiceCFG::OnDestroy() {
  // A second call does nothing, and neither does one without OnInitDialog, as there is then no
  // form. The flag is set before the question, so a repeated call while the box is open does not
  // ask again.
  if (destroyed_ || !controls_) return;
  destroyed_ = true;
  if (modified_) OfferSave();
}

}  // namespace zrvcfg
