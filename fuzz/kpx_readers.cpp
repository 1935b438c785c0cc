// The board's list replies as the readers take them. Input: byte 0 picks the index, the name
// and the buffer sizes asked for; the rest is the record as read off the device (id, length,
// payload; cut to 1004 bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "KpxReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int pick = data[0];
  const KpxMessage reply = KpxMessage::FromBytes(std::span<const BYTE>(data + 1, size - 1));

  static const char* const kNames[] = {"", "P", "Plus 5 Volts", "CPU", "Minus 12 Volts"};
  const char* name = kNames[pick % (sizeof kNames / sizeof *kNames)];
  KpxReadTemperature(reply, pick);
  KpxReadVoltage(reply, name);
  float low = 0, high = 0, panic = 0, rising = 0, start = 0;
  char text[9];
  const int text_size = pick % static_cast<int>(sizeof text + 1);  // 0 is refused
  KpxReadTemperatureThreshold(reply, pick % 40, text, text_size, &low, &high, &panic, &rising, &start);
  KpxReadVoltageThresholds(reply, name, &low, &high);
  WORD kind = 0;
  BYTE value[7];
  KpxReadStatusItem(reply, pick, &kind, text, text_size, value, pick % static_cast<int>(sizeof value + 1));
  return 0;
}
