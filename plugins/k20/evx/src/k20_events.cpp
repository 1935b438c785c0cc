#include "k20_events.h"

#include <cstdio>
#include <cstdlib>

namespace tavrix_evx {
namespace {

// Indexed by event id - 1. Fatal rows: every upper and lower fatal condition, and the fan.
constexpr K20EventRow kEvents[] = {
    {"Thermal1 Upper Fatal", true, {0xC0000010, 24}, {0xC000002E, 25}},
    {"Thermal1 Upper Warning", false, {0x80000001, 23}, {0x8000001F, 25}},
    {"Thermal1 Lower Fatal", true, {0xC0000011, 60}, {0xC000002F, 25}},
    {"Thermal1 Lower Warning", false, {0x80000002, 60}, {0x80000020, 25}},
    {"Thermal2 Upper Fatal", true, {0xC0000012, 24}, {0xC0000030, 25}},
    {"Thermal2 Upper Warning", false, {0x80000003, 23}, {0x80000021, 25}},
    {"Thermal2 Lower Fatal", true, {0xC0000013, 60}, {0xC0000031, 25}},
    {"Thermal2 Lower Warning", false, {0x80000004, 60}, {0x80000022, 25}},
    {"+12 Upper Fatal", true, {0xC0000014, 50}, {0xC0000032, 51}},
    {"+12 Upper Warning", false, {0x80000005, 50}, {0x80000023, 51}},
    {"+12 Lower Fatal", true, {0xC0000015, 50}, {0xC0000033, 51}},
    {"+12 Lower Warning", false, {0x80000006, 50}, {0x80000024, 51}},
    {"+5 Upper Fatal", true, {0xC0000016, 50}, {0xC0000034, 51}},
    {"+5 Upper Warning", false, {0x80000007, 50}, {0x80000025, 51}},
    {"+5 Lower Fatal", true, {0xC0000017, 50}, {0xC0000035, 51}},
    {"+5 Lower Warning", false, {0x80000008, 50}, {0x80000026, 51}},
    {"-12 Upper Fatal", true, {0xC0000018, 50}, {0xC0000036, 51}},
    {"-12 Upper Warning", false, {0x80000009, 50}, {0x80000027, 51}},
    {"-12 Lower Fatal", true, {0xC0000019, 50}, {0xC0000037, 51}},
    {"-12 Lower Warning", false, {0x8000000A, 50}, {0x80000028, 51}},
    {"CPU1 Voltage Upper Fatal", true, {0xC000001A, 55}, {0xC0000038, 56}},
    {"CPU1 Voltage Upper Warning", false, {0x8000000B, 55}, {0x80000029, 56}},
    {"CPU1 Voltage Lower Fatal", true, {0xC000001B, 55}, {0xC0000039, 56}},
    {"CPU1 Voltage Lower Warning", false, {0x8000000C, 55}, {0x8000002A, 56}},
    {"CPU2 Voltage Upper Fatal", true, {0xC000001C, 55}, {0xC000003A, 56}},
    {"CPU2 Voltage Upper Warning", false, {0x8000000D, 55}, {0x8000002B, 56}},
    {"CPU2 Voltage Lower Fatal", true, {0xC000001D, 55}, {0xC000003B, 56}},
    {"CPU2 Voltage Lower Warning", false, {0x8000000E, 55}, {0x8000002C, 56}},
    {"Fan Failure", true, {0xC000001E, 21}, {0xC000003C, 22}},
    {"Chassis Door Warning", false, {0x8000000F, 65}, {0x8000002D, 66}},
};
static_assert(std::size(kEvents) == kLastEventId - kFirstEventId + 1);

}  // namespace

const K20EventRow* find_event(std::uint32_t event_id) {
  if (event_id < kFirstEventId || event_id > kLastEventId) return nullptr;
  return &kEvents[event_id - kFirstEventId];
}

std::string format_value(std::int32_t hundredths) {
  // Both parts come from the same truncating division, so INT_MIN needs no special case.
  const int whole = hundredths / 100;
  const int part = std::abs(hundredths % 100);
  // "%d" alone would print "0" for -0.99..-0.01 and drop the sign.
  const char* sign = (hundredths < 0 && whole == 0) ? "-" : "";
  char text[32];
  std::snprintf(text, sizeof text, "%s%d.%-2.2d", sign, whole, part);
  return text;
}

}  // namespace tavrix_evx
