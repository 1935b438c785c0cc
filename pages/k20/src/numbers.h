// The K20 page's number texts: hundredths shown with two decimals, thresholds and the watchdog
// typed by the user. Conversions are independent of the process locale.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavrix {

// "%d.%-2.2d" of |v|: 1250 and -1250 give "12.50", 5 gives "0.05".
std::string FormatHundredths(std::int32_t value);

// The first 29 characters of `text` read as a decimal number (leading digits and fraction, up to
// the first character that does not belong to it) times 100, rounded half up; "" gives 0.
// Nothing when the result does not fit a signed 32-bit value.
std::optional<std::int32_t> ParseHundredths(const std::string& text);

// A threshold text the page accepts: not empty, starting with a digit, a number without range
// error (or a non-zero one), and one whose hundredths fit the record.
bool IsValidThreshold(const std::string& text);

// The watchdog edit's value: an unsigned decimal integer of 32 bits, nothing else.
std::optional<std::uint32_t> ParseWatchdog(const std::string& text);

// Whether a typed character may enter a numeric edit holding `text`: digits and backspace always,
// "." while the text (its first 19 characters) holds none.
bool NumericKeyPasses(const std::string& text, char typed);

}  // namespace tavrix
