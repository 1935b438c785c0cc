/*
 * Lets code that knows controls by number work on Qt widgets. A control call looks up the id and
 * acts on the widget's actual type, so an unbound id, a destroyed widget or an unsuitable type
 * reads as empty, false or -1 and ignores writes. Check states and selections are set with the
 * widget's signals blocked, so handlers do not take them for a person's actions. Timers repeat and
 * report their id to the callback given at construction.
 */
#include "plat/qt/widget_controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QTimer>
#include <chrono>

#include "plat/clock.h"
#include "plat/qt/backend.h"

namespace plat::qt {
namespace {

// One flag serves all WidgetControls objects, because Qt's override cursor belongs to the whole
// application and not to one window.
bool& wait_cursor_shown() {
  static bool shown = false;
  return shown;
}

}  // namespace

WidgetControls::WidgetControls(QWidget* window, std::function<void(UINT_PTR)> tick)
    : window_(window), tick_(std::move(tick)) {
  // Registers the window now, so that window_of recognises its handle from the start.
  handle_of(window);
}

WidgetControls::~WidgetControls() {
  for (auto& [id, timer] : timers_) delete timer;
}

// Binding an id again replaces its earlier widget.
void WidgetControls::bind(int id, QWidget* widget) { widgets_[id] = widget; }

QWidget* WidgetControls::widget(int id) const {
  auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second.data();
}

std::string WidgetControls::text(int id) const {
  QWidget* w = widget(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
  // QAbstractButton covers push buttons and check boxes alike, so both give their label here.
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText().toStdString();
  return {};
}

void WidgetControls::setText(int id, const std::string& text) {
  QWidget* w = widget(id);
  QString value = QString::fromStdString(text);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(value);
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(value);
  else if (auto* label = qobject_cast<QLabel*>(w)) label->setText(value);
}

bool WidgetControls::enabled(int id) const {
  QWidget* w = widget(id);
  return w && w->isEnabled();
}

void WidgetControls::setEnabled(int id, bool enable) {
  if (QWidget* w = widget(id)) w->setEnabled(enable);
}

bool WidgetControls::checked(int id) const {
  auto* button = qobject_cast<QAbstractButton*>(widget(id));
  return button && button->isChecked();
}

void WidgetControls::setChecked(int id, bool check) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget(id))) {
    // Holds back toggled() until the end of this block, then restores the button's earlier signal
    // state.
    QSignalBlocker quiet(button);
    button->setChecked(check);
  }
}

void WidgetControls::setFocus(int id) {
  if (QWidget* w = widget(id)) w->setFocus(Qt::OtherFocusReason);
}

void WidgetControls::selectText(int id, int first, int last) {
  if (auto* edit = qobject_cast<QLineEdit*>(widget(id))) {
    // Cuts the end to the text: for "12.50" with first 2 and last 100, end is 5 and three
    // characters are selected. An end at or before first gives length 0.
    int end = std::min<int>(last, static_cast<int>(edit->text().size()));
    edit->setSelection(first, std::max(0, end - first));
  }
}

void WidgetControls::addLine(int id, const std::string& line) {
  QWidget* w = widget(id);
  if (auto* list = qobject_cast<QListWidget*>(w)) {
    list->addItem(QString::fromStdString(line));
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    QSignalBlocker quiet(combo);
    // Qt selects the first item put into an empty drop-down list by itself. Noting the state
    // beforehand lets that be undone while a selection already made is kept.
    bool none = combo->currentIndex() < 0;
    combo->addItem(QString::fromStdString(line));
    if (none) combo->setCurrentIndex(-1);  // a drop-down list starts without a selection
  }
}

void WidgetControls::clearLines(int id) {
  QWidget* w = widget(id);
  if (auto* list = qobject_cast<QListWidget*>(w))
    list->clear();
  else if (auto* combo = qobject_cast<QComboBox*>(w))
    combo->clear();
}

std::vector<std::string> WidgetControls::lines(int id) const {
  std::vector<std::string> out;
  QWidget* w = widget(id);
  if (auto* list = qobject_cast<QListWidget*>(w))
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  else if (auto* combo = qobject_cast<QComboBox*>(w))
    for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
  return out;
}

int WidgetControls::selection(int id) const {
  QWidget* w = widget(id);
  if (auto* list = qobject_cast<QListWidget*>(w)) return list->currentRow();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentIndex();
  return -1;
}

void WidgetControls::setSelection(int id, int index) {
  QWidget* w = widget(id);
  if (auto* list = qobject_cast<QListWidget*>(w)) {
    QSignalBlocker quiet(list);
    // An index outside the list clears the selection: with three lines, 3 becomes -1.
    list->setCurrentRow(index >= 0 && index < list->count() ? index : -1);
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    QSignalBlocker quiet(combo);
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
  }
}

// A lower limit also cuts the text already there: 4 turns "12.50" into "12.5". Zero or less lifts
// the limit.
void WidgetControls::setTextLimit(int id, int characters) {
  // QLineEdit's own default limit stands for "none".
  if (auto* edit = qobject_cast<QLineEdit*>(widget(id))) edit->setMaxLength(characters > 0 ? characters : 32767);
}

void WidgetControls::startTimer(UINT_PTR id, DWORD milliseconds) {
  if (!window_) return;
  // A new id gets a null slot, filled below. Starting a known id reuses its timer, so the tick
  // stays connected once and only the interval restarts.
  QTimer*& timer = timers_[id];
  if (!timer) {
    timer = new QTimer(window_);
    QObject::connect(timer, &QTimer::timeout, window_, [this, id] { tick_(id); });
  }
  // The clock scale is applied only here, so a later change of scale does not reach a running
  // timer. At 1000 times real time, 20000 ms becomes 20 ms.
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(clock::real_duration(milliseconds));
  // The conversion drops fractions and may give 0, which would make Qt fire on every pass of the
  // event loop; 1 ms is the floor.
  timer->start(std::max<std::chrono::milliseconds>(real, std::chrono::milliseconds(1)));
}

void WidgetControls::setWaitCursor(bool wait) {
  bool& shown = wait_cursor_shown();
  // Qt stacks override cursors, so a repeated request must not push a second one that a single
  // restore would leave behind.
  if (wait == shown) return;
  shown = wait;
  if (wait)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

// Gives NULL once the window has been destroyed.
HWND WidgetControls::window() const { return handle_of(window_.data()); }

}  // namespace plat::qt
