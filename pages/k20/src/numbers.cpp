/*
 * Turns the page's number texts into integers and back, with values held in hundredths.
 * ParseHundredths and IsValidThreshold both read through leading_number, which tolerates text
 * after the number. IsValidThreshold ends by calling ParseHundredths, so a text that passes it
 * also converts when it is saved. ParseWatchdog is stricter and wants digits from end to end.
 */
#include "numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tavrix {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Number {
  double value = 0;
  bool range_error = false;
};

// The leading decimal number of `text` (digits, fraction, exponent), as strtod reads it in the
// C locale; an unreadable text gives 0.
Number leading_number(const std::string& text) {
  Number n;
  const char* first = text.data();
  const char* last = first + text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  // std::from_chars does not accept a leading plus, so it is skipped by hand.
  if (first < last && *first == '+') ++first;
  bool negative = first < last && *first == '-';
  if (negative) ++first;
  auto [end, error] = std::from_chars(first, last, n.value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) n.range_error = true;
  if (error != std::errc() ) n.value = 0;
  if (negative) n.value = -n.value;
  return n;
}

}  // namespace

std::string FormatHundredths(std::int32_t value) {
  // Negating as unsigned keeps the smallest value defined: -2147483648 gives "21474836.48".
  std::uint32_t a = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  std::string fraction = std::to_string(a % 100);
  if (fraction.size() < 2) fraction.insert(0, 1, '0');
  return std::to_string(a / 100) + "." + fraction;
}

std::optional<std::int32_t> ParseHundredths(const std::string& text) {
  Number n = leading_number(text.substr(0, 29));
  if (n.range_error) return std::nullopt;
  // "0.125" gives 12.5 + 0.5 = 13; "-0.125" gives -12, as halves go upward.
  double scaled = std::trunc(n.value * 100.0 + 0.5);
  // Written as a negated range so that NaN, which from_chars can read, fails too.
  if (!(scaled >= std::numeric_limits<std::int32_t>::min() && scaled <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int32_t>(scaled);
}

bool IsValidThreshold(const std::string& text) {
  std::string head = text.substr(0, 49);
  // The first-digit rule turns away "-5", " 5" and ".5".
  if (head.empty() || !is_digit(head[0])) return false;
  Number n = leading_number(head);
  if (n.value == 0 && n.range_error) return false;
  // A number that passes must also fit the record once in hundredths.
  return ParseHundredths(text).has_value();
}

std::optional<std::uint32_t> ParseWatchdog(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t value = 0;
  // Digits alone can still be too large: "4294967296" is out of range and gives nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool NumericKeyPasses(const std::string& text, char typed) {
  if (is_digit(typed) || typed == '\b') return true;
  if (typed == '.') return text.substr(0, 19).find('.') == std::string::npos;
  return false;
}

}  // namespace tavrix
