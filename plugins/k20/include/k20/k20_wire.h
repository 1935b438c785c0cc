// What a K20 event carries from Tavrix.HWX through the service to Tavrix.EVX: the driver type the
// hardware plug-in reports (the service routes the event by it) and the event's data block.
#pragma once
#include <cstdint>

namespace k20 {

// The DriverType of K20 built-in management hardware (its bit in the service's driver-type mask).
inline constexpr std::uint32_t DRIVER_TYPE_K20_MASK = 8;

// The data block of every K20 event. Little-endian.
struct K20EventData {
  std::uint32_t asserted;  // 1: the condition is present; anything else: it went away
  std::int32_t value;      // reading in hundredths, or the recoded fan/door state
};
static_assert(sizeof(K20EventData) == 8);

}  // namespace k20
