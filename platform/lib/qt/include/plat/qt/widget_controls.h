// plat::Controls over real Qt widgets: each control id is bound to its widget (line edit, check
// box, push button, label, list or drop-down list). Timers tick on the platform clock's scale.
#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>

#include "plat/controls.h"

class QTimer;

namespace plat::qt {

class WidgetControls : public Controls {
 public:
  // `window` owns the widgets and the timers; `tick` gets every timer tick with its id.
  WidgetControls(QWidget* window, std::function<void(UINT_PTR)> tick);
  ~WidgetControls() override;

  void bind(int id, QWidget* widget);
  QWidget* widget(int id) const;

  std::string text(int id) const override;
  void setText(int id, const std::string& text) override;
  bool enabled(int id) const override;
  void setEnabled(int id, bool enable) override;
  bool checked(int id) const override;
  void setChecked(int id, bool check) override;
  void setFocus(int id) override;
  void selectText(int id, int first, int last) override;
  void addLine(int id, const std::string& line) override;
  std::vector<std::string> lines(int id) const override;
  void clearLines(int id) override;
  int selection(int id) const override;
  void setSelection(int id, int index) override;
  void setTextLimit(int id, int characters) override;
  void startTimer(UINT_PTR id, DWORD milliseconds) override;
  void setWaitCursor(bool wait) override;
  HWND window() const override;

 private:
  QPointer<QWidget> window_;
  std::function<void(UINT_PTR)> tick_;
  std::map<int, QPointer<QWidget>> widgets_;
  std::map<UINT_PTR, QTimer*> timers_;
};

}  // namespace plat::qt
