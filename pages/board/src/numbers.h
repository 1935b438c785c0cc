// The board page's number texts: thresholds and readings as the edits show them, in tenths of a
// degree Celsius or hundredths of a volt once scaled. Conversions read and write the C locale's
// forms whatever the process locale is (the console's toolkit sets the user's), and every text
// is formatted into storage of its own, so no routine can run past a buffer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace cfgkpx {

// A number the page accepts: not empty, its first character a decimal digit (so no sign, blank
// or leading point), and not a number that strtod can only give as 0 with a range error.
// Characters after the number are not looked at: "12abc" counts as 12.
bool IsNumericText(const std::string& text);

// atof(text) x scale + 0.5, truncated toward zero; nothing when that does not fit a signed
// 32-bit word.
std::optional<std::int32_t> ParseScaled(const std::string& text, int scale);

// A threshold the page can store: IsNumericText, and its scaled value fits a signed 32-bit word.
bool IsStorableNumber(const std::string& text, int scale);

// "%.<decimals>f" of the value.
std::string FormatFixed(double value, int decimals);

// The value as unsigned, divided by scale: "%3.1f" for scale 10, "%3.2f" for any other.
std::string FormatScaled(std::uint32_t value, int scale);

// (f - 32) x 5/9 of atof(text), "%3.2f"; below 0 gives "0.00".
std::string FahrenheitToCelsiusText(const std::string& text);
// c x 1.8 + 32 of atof(text), "%3.2f"; below 0 gives "0.00".
std::string CelsiusToFahrenheitText(const std::string& text);

}  // namespace cfgkpx
