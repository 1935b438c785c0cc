// Marks a page as being inside one of its handlers for the scope's life; nested scopes keep the
// outer mark. A message box runs an event loop of its own that still delivers timer ticks, so a
// page skips a refresh tick while the mark is set: a refresh never runs inside another handler
// and never stacks box on box.
#pragma once

namespace pages {

class HandlerScope {
 public:
  explicit HandlerScope(bool& busy) : busy_(busy), outer_(busy) { busy = true; }
  ~HandlerScope() { busy_ = outer_; }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  bool& busy_;
  bool outer_;
};

}  // namespace pages
