/*
 * Looks up the fixed description of a numbered hardware event and formats readings given in
 * hundredths as decimal text. The two functions are independent and share no changeable state, so
 * they may be called in any order and from several threads. find_event turns an id into a position
 * in a constant table, which makes the order of the rows part of the contract: a row in the wrong
 * place gives an event another one's name, severity and messages. Each row pairs the message for
 * the condition with the one for its clearing.
 */
#include "k20_events.h"

#include "k20_messages.h"  // the ids of the plug-in's message table

#include <cstdio>
#include <cstdlib>

namespace tavrix_evx {
namespace {

// Indexed by event id - 1. Fatal rows: every upper and lower fatal condition, and the fan.
constexpr K20EventRow kEvents[] = {
    {"Thermal1 Upper Fatal", true, {MSG_THERMAL1_UPPER_FATAL, 24}, {MSG_THERMAL1_UPPER_FATAL_CLEARED, 25}},
    {"Thermal1 Upper Warning", false, {MSG_THERMAL1_UPPER_WARNING, 23}, {MSG_THERMAL1_UPPER_WARNING_CLEARED, 25}},
    {"Thermal1 Lower Fatal", true, {MSG_THERMAL1_LOWER_FATAL, 60}, {MSG_THERMAL1_LOWER_FATAL_CLEARED, 25}},
    {"Thermal1 Lower Warning", false, {MSG_THERMAL1_LOWER_WARNING, 60}, {MSG_THERMAL1_LOWER_WARNING_CLEARED, 25}},
    {"Thermal2 Upper Fatal", true, {MSG_THERMAL2_UPPER_FATAL, 24}, {MSG_THERMAL2_UPPER_FATAL_CLEARED, 25}},
    {"Thermal2 Upper Warning", false, {MSG_THERMAL2_UPPER_WARNING, 23}, {MSG_THERMAL2_UPPER_WARNING_CLEARED, 25}},
    {"Thermal2 Lower Fatal", true, {MSG_THERMAL2_LOWER_FATAL, 60}, {MSG_THERMAL2_LOWER_FATAL_CLEARED, 25}},
    {"Thermal2 Lower Warning", false, {MSG_THERMAL2_LOWER_WARNING, 60}, {MSG_THERMAL2_LOWER_WARNING_CLEARED, 25}},
    {"+12 Upper Fatal", true, {MSG_P12_UPPER_FATAL, 50}, {MSG_P12_UPPER_FATAL_CLEARED, 51}},
    {"+12 Upper Warning", false, {MSG_P12_UPPER_WARNING, 50}, {MSG_P12_UPPER_WARNING_CLEARED, 51}},
    {"+12 Lower Fatal", true, {MSG_P12_LOWER_FATAL, 50}, {MSG_P12_LOWER_FATAL_CLEARED, 51}},
    {"+12 Lower Warning", false, {MSG_P12_LOWER_WARNING, 50}, {MSG_P12_LOWER_WARNING_CLEARED, 51}},
    {"+5 Upper Fatal", true, {MSG_P5_UPPER_FATAL, 50}, {MSG_P5_UPPER_FATAL_CLEARED, 51}},
    {"+5 Upper Warning", false, {MSG_P5_UPPER_WARNING, 50}, {MSG_P5_UPPER_WARNING_CLEARED, 51}},
    {"+5 Lower Fatal", true, {MSG_P5_LOWER_FATAL, 50}, {MSG_P5_LOWER_FATAL_CLEARED, 51}},
    {"+5 Lower Warning", false, {MSG_P5_LOWER_WARNING, 50}, {MSG_P5_LOWER_WARNING_CLEARED, 51}},
    {"-12 Upper Fatal", true, {MSG_M12_UPPER_FATAL, 50}, {MSG_M12_UPPER_FATAL_CLEARED, 51}},
    {"-12 Upper Warning", false, {MSG_M12_UPPER_WARNING, 50}, {MSG_M12_UPPER_WARNING_CLEARED, 51}},
    {"-12 Lower Fatal", true, {MSG_M12_LOWER_FATAL, 50}, {MSG_M12_LOWER_FATAL_CLEARED, 51}},
    {"-12 Lower Warning", false, {MSG_M12_LOWER_WARNING, 50}, {MSG_M12_LOWER_WARNING_CLEARED, 51}},
    {"CPU1 Voltage Upper Fatal", true, {MSG_CPU1_VOLTAGE_UPPER_FATAL, 55}, {MSG_CPU1_VOLTAGE_UPPER_FATAL_CLEARED, 56}},
    {"CPU1 Voltage Upper Warning", false, {MSG_CPU1_VOLTAGE_UPPER_WARNING, 55}, {MSG_CPU1_VOLTAGE_UPPER_WARNING_CLEARED, 56}},
    {"CPU1 Voltage Lower Fatal", true, {MSG_CPU1_VOLTAGE_LOWER_FATAL, 55}, {MSG_CPU1_VOLTAGE_LOWER_FATAL_CLEARED, 56}},
    {"CPU1 Voltage Lower Warning", false, {MSG_CPU1_VOLTAGE_LOWER_WARNING, 55}, {MSG_CPU1_VOLTAGE_LOWER_WARNING_CLEARED, 56}},
    {"CPU2 Voltage Upper Fatal", true, {MSG_CPU2_VOLTAGE_UPPER_FATAL, 55}, {MSG_CPU2_VOLTAGE_UPPER_FATAL_CLEARED, 56}},
    {"CPU2 Voltage Upper Warning", false, {MSG_CPU2_VOLTAGE_UPPER_WARNING, 55}, {MSG_CPU2_VOLTAGE_UPPER_WARNING_CLEARED, 56}},
    {"CPU2 Voltage Lower Fatal", true, {MSG_CPU2_VOLTAGE_LOWER_FATAL, 55}, {MSG_CPU2_VOLTAGE_LOWER_FATAL_CLEARED, 56}},
    {"CPU2 Voltage Lower Warning", false, {MSG_CPU2_VOLTAGE_LOWER_WARNING, 55}, {MSG_CPU2_VOLTAGE_LOWER_WARNING_CLEARED, 56}},
    {"Fan Failure", true, {MSG_FAN_FAILURE, 21}, {MSG_FAN_FAILURE_CLEARED, 22}},
    {"Chassis Door Warning", false, {MSG_CHASSIS_DOOR_WARNING, 65}, {MSG_CHASSIS_DOOR_WARNING_CLEARED, 66}},
};
// Adding or removing a row without moving the id range stops the build here. Only the count is
// checked, so two swapped rows would still compile.
static_assert(std::size(kEvents) == kLastEventId - kFirstEventId + 1);

}  // namespace

// Returns null for an id outside the range, so callers must test the result before using it.
const K20EventRow* find_event(std::uint32_t event_id) {
  // Has to come before the subtraction: the ids are unsigned, and one below the first would wrap
  // to a huge index.
  if (event_id < kFirstEventId || event_id > kLastEventId) return nullptr;
  // The row has static storage: the pointer stays valid for the whole run and must not be freed.
  return &kEvents[event_id - kFirstEventId];
}

// 1234 gives "12.34", -1234 gives "-12.34" and -5 gives "-0.05".
std::string format_value(std::int32_t hundredths) {
  // Both parts come from the same truncating division, so INT_MIN needs no special case.
  const int whole = hundredths / 100;
  // The remainder has the sign of the input, so abs keeps a second minus out of the decimals:
  // -1234 % 100 is -34 and prints as 34. It lies within -99..99, where abs cannot overflow.
  const int part = std::abs(hundredths % 100);
  // "%d" alone would print "0" for -0.99..-0.01 and drop the sign.
  const char* sign = (hundredths < 0 && whole == 0) ? "-" : "";
  // The longest result, "-21474836.48", needs 13 bytes with its terminator.
  char text[32];
  // The precision of 2 supplies the leading zero: 1205 has the part 5 and must print as "12.05",
  // not "12.5".
  std::snprintf(text, sizeof text, "%s%d.%-2.2d", sign, whole, part);
  return text;
}

}  // namespace tavrix_evx
