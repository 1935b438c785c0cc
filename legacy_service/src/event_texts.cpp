/*
 * Turns a bit mask into a list of numbers counted from 1, and a raw channel reading into decimal
 * text by integer arithmetic alone.
 */
#include "event_texts.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace legacy {

std::string NumberList(DWORD mask, int bits) {
  std::string list = " ";
  for (int i = 0; i < bits; ++i)
    if (mask & (DWORD{1} << i)) list += std::to_string(i + 1) + "  ";
  return list;
}

std::string ReadingText(DWORD channel, DWORD reading) {
  char text[32];
  switch (channel) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7:
      std::snprintf(text, sizeof text, "%u.%02u", reading / 100, reading % 100);
      return text;
    case 4: case 13: case 14: {
      // Temperatures may lie below zero: the sign once, before the whole part.
      std::int32_t tenths = static_cast<std::int32_t>(reading);
      // Widened to 64 bits first, so that even the lowest 32-bit value has a magnitude. A reading
      // of -5 splits into 0 and 5, and the sign printed apart makes it "-0.5".
      std::int64_t magnitude = std::llabs(std::int64_t{tenths});
      std::snprintf(text, sizeof text, "%s%lld.%lld", tenths < 0 ? "-" : "", static_cast<long long>(magnitude / 10),
                    static_cast<long long>(magnitude % 10));
      return text;
    }
  }
  return "?";
}

}  // namespace legacy
