// The controls of one window, addressed by their ids, the way dialog code uses them: texts,
// enable and check states, focus and selection, list lines and the selected line (list boxes and
// drop-down lists), edit limits, the window's timers and its cursor.
// Window code written against this interface runs unchanged on a real window (the Qt back-end,
// plat/qt/widget_controls.h) and on the headless table below, which tests read and drive.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "plat/types.h"

namespace plat {

class Controls {
 public:
  virtual ~Controls() = default;

  virtual std::string text(int id) const = 0;
  virtual void setText(int id, const std::string& text) = 0;
  virtual bool enabled(int id) const = 0;
  virtual void setEnabled(int id, bool enable) = 0;
  virtual bool checked(int id) const = 0;
  // Sets a check box's state without notifying the window's click handler.
  virtual void setChecked(int id, bool check) = 0;
  virtual void setFocus(int id) = 0;
  // Selects characters [first, last) of an edit.
  virtual void selectText(int id, int first, int last) = 0;
  // List boxes and drop-down lists: lines in order of their adding.
  virtual void addLine(int id, const std::string& line) = 0;
  virtual std::vector<std::string> lines(int id) const = 0;
  // Empties a list box or drop-down list (its selection with it).
  virtual void clearLines(int id) = 0;
  // The selected line's index, -1 when none is. Setting it never notifies; an index that is not
  // a line's selects none.
  virtual int selection(int id) const = 0;
  virtual void setSelection(int id, int index) = 0;
  // Edits: at most `characters` can be typed (0: no limit of the edit's own); a text set longer
  // than the limit keeps its first `characters`.
  virtual void setTextLimit(int id, int characters) = 0;

  // Starts timer `id` of the window with a period of `milliseconds` of platform-clock time; it
  // ticks until the window goes. A second start of one id restarts it.
  virtual void startTimer(UINT_PTR id, DWORD milliseconds) = 0;
  // The wait cursor while `wait`, else the arrow (not nested).
  virtual void setWaitCursor(bool wait) = 0;
  // The window, as the owner of the message boxes it shows (NULL: none).
  virtual HWND window() const = 0;
};

// Controls without a window: every state is kept in a table. Unknown ids read as empty,
// enabled and unchecked. Timers are recorded; whoever drives the window calls its tick.
class ControlTable : public Controls {
 public:
  struct State {
    std::string text;
    bool enabled = true;
    bool checked = false;
    bool focused = false;
    int selection_first = 0, selection_last = 0;
    std::vector<std::string> lines;
    int selected = -1;
    int limit = 0;
  };

  std::string text(int id) const override { return get(id).text; }
  // Also what a test "types": an edit's limit applies.
  void setText(int id, const std::string& text) override {
    State& state = states_[id];
    state.text = state.limit > 0 ? text.substr(0, static_cast<std::size_t>(state.limit)) : text;
  }
  bool enabled(int id) const override { return get(id).enabled; }
  void setEnabled(int id, bool enable) override { states_[id].enabled = enable; }
  bool checked(int id) const override { return get(id).checked; }
  void setChecked(int id, bool check) override { states_[id].checked = check; }
  void setFocus(int id) override {
    for (auto& [other, state] : states_) state.focused = false;
    states_[id].focused = true;
  }
  void selectText(int id, int first, int last) override {
    states_[id].selection_first = first;
    states_[id].selection_last = last;
  }
  void addLine(int id, const std::string& line) override { states_[id].lines.push_back(line); }
  std::vector<std::string> lines(int id) const override { return get(id).lines; }
  void clearLines(int id) override {
    states_[id].lines.clear();
    states_[id].selected = -1;
  }
  int selection(int id) const override { return get(id).selected; }
  void setSelection(int id, int index) override {
    State& state = states_[id];
    state.selected = index >= 0 && index < static_cast<int>(state.lines.size()) ? index : -1;
  }
  void setTextLimit(int id, int characters) override {
    State& state = states_[id];
    state.limit = characters > 0 ? characters : 0;
    setText(id, state.text);
  }
  void startTimer(UINT_PTR id, DWORD milliseconds) override { timers_[id] = milliseconds; }
  void setWaitCursor(bool wait) override { wait_cursor_ = wait; }
  HWND window() const override { return nullptr; }

  const State& state(int id) const { return get(id); }
  // The timers started, id -> period.
  const std::map<UINT_PTR, DWORD>& timers() const { return timers_; }
  bool waitCursor() const { return wait_cursor_; }

 private:
  const State& get(int id) const {
    static const State empty;
    auto it = states_.find(id);
    return it == states_.end() ? empty : it->second;
  }
  std::map<int, State> states_;
  std::map<UINT_PTR, DWORD> timers_;
  bool wait_cursor_ = false;
};

}  // namespace plat
