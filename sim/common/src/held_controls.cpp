/*
 * Keeps the answers of held device controls in order of arrival until their code is released,
 * relying on the device's own lock.
 */
#include "sim/held_controls.h"

#include <algorithm>

namespace sim {

bool HeldControls::park(std::uint32_t code, const Reply& reply, std::function<void()> answer) {
  if (!codes_.count(code)) return false;
  std::erase_if(kept_, [](const Kept& k) { return !k.reply.live(); });  // callers that gave up
  kept_.push_back(Kept{code, reply, std::move(answer)});
  return true;
}

void HeldControls::release(std::uint32_t code) {
  codes_.erase(code);
  std::vector<Kept> due;
  std::vector<Kept> still;
  for (auto& k : kept_) (k.code == code ? due : still).push_back(std::move(k));
  kept_ = std::move(still);
  // Run only after kept_ is rebuilt, so an answer that calls back into this object finds it
  // consistent.
  for (auto& k : due) k.answer();
}

std::size_t HeldControls::waiting() const {
  return std::count_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.reply.live(); });
}

}  // namespace sim
