#include "numbers.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace cfgkpx {
namespace {

// The C locale, so that "40.0" reads as forty under a decimal-comma user locale too.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// strtod of the C locale: the value, and whether it set errno.
double read_number(const std::string& text, bool* range_error = nullptr) {
  errno = 0;
  double value = strtod_l(text.c_str(), nullptr, c_locale());
  if (range_error) *range_error = errno != 0;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Exact and locale-free. A double never needs more than 309 digits before the point, so the
// buffer always holds the whole text.
std::string FormatFixed(double value, int decimals) {
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

bool IsNumericText(const std::string& text) {
  if (text.empty() || !is_digit(text[0])) return false;
  bool range_error = false;
  double value = read_number(text, &range_error);
  return !(value == 0 && range_error);
}

std::optional<std::int32_t> ParseScaled(const std::string& text, int scale) {
  double scaled = std::trunc(read_number(text) * scale + 0.5);
  if (!(scaled >= std::numeric_limits<std::int32_t>::min() && scaled <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int32_t>(scaled);
}

bool IsStorableNumber(const std::string& text, int scale) {
  return IsNumericText(text) && ParseScaled(text, scale).has_value();
}

std::string FormatScaled(std::uint32_t value, int scale) {
  return FormatFixed(static_cast<double>(value) / scale, scale == 10 ? 1 : 2);
}

std::string FahrenheitToCelsiusText(const std::string& text) {
  double c = read_number(text) * 0.5555555555555556 - 17.77777777777778;
  return FormatFixed(c < 0 ? 0 : c, 2);
}

std::string CelsiusToFahrenheitText(const std::string& text) {
  double f = read_number(text) * 1.8 + 32;
  return FormatFixed(f < 0 ? 0 : f, 2);
}

}  // namespace cfgkpx
