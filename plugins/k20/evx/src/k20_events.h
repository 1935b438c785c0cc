// The meaning of each K20 hardware event: the alert it raises when asserted and when cleared,
// and whether an asserted one must take the server down.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "k20/k20_wire.h"

namespace tavrix_evx {

using k20::K20EventData;

struct K20Alert {
  std::uint32_t message_id;
  std::uint32_t trap_number;
};

struct K20EventRow {
  const char* name;  // also the value name of the event's delivery setting
  bool fatal;
  K20Alert asserted;
  K20Alert cleared;
};

inline constexpr std::uint32_t kFirstEventId = 1;
inline constexpr std::uint32_t kLastEventId = 30;

// The row of an event id 1-30; nullptr for any other id.
const K20EventRow* find_event(std::uint32_t event_id);

// "integer.hundredths", the hundredths always two digits; the sign stays also when the integer
// part is 0 (-50 is "-0.50").
std::string format_value(std::int32_t hundredths);

}  // namespace tavrix_evx
