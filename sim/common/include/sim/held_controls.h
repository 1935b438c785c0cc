// A fault knob the simulators share: device controls whose code is held wait unanswered until
// the code is released. Not synchronised: a device calls it under its own lock.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "sim/device_server.h"

namespace sim {

class HeldControls {
 public:
  void hold(std::uint32_t code) { codes_.insert(code); }
  // When `code` is held, keeps `answer` (what the device would do now) until the release and
  // returns true; otherwise false and the device answers at once.
  bool park(std::uint32_t code, const Reply& reply, std::function<void()> answer);
  // Stops holding `code` and runs the kept answers of its controls, oldest first.
  void release(std::uint32_t code);
  // Kept controls whose callers still wait.
  std::size_t waiting() const;
  // Forgets every kept control (the device has stopped).
  void clear() { kept_.clear(); }

 private:
  struct Kept {
    std::uint32_t code;
    Reply reply;
    std::function<void()> answer;
  };
  std::set<std::uint32_t> codes_;
  std::vector<Kept> kept_;
};

}  // namespace sim
