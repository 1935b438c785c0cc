/*
 * Cuts fields and labelled values out of reply text and converts decimals to scaled integers and
 * back. The functions keep no state between calls: a caller can step through the lines with
 * NextLine, take pieces with GetField or GetLabelValue, and pass a piece to ScaledDecimal.
 * FormatScaled goes the other way, and with the same digit count ScaledDecimal reads its uncut
 * text back to the same value.
 */
#include "ReplyText.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_line_end(char c) { return c == '\0' || c == '\n'; }

void copy_cut(const char* from, std::size_t n, char* out, std::size_t size) {
  // With size 0, size - 1 below would wrap to a huge value and the copy would not be cut.
  if (size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, from, n);
  out[n] = '\0';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* NextLine(const char* text) {
  if (!text) return nullptr;
  const char* end = std::strchr(text, '\n');
  if (!end || end[1] == '\0') return nullptr;
  return end + 1;
}

BOOL GetField(const char* line, int n, char* out, std::size_t size) {
  if (!line || n < 1) return FALSE;
  const char* p = line;
  // A run of tabs counts as one separator, so in "a\t\tb" field 2 is "b"; an empty field cannot be
  // addressed.
  for (int field = 1;; ++field) {
    while (*p == '\t') ++p;
    if (is_line_end(*p)) return FALSE;
    if (field == n) break;
    while (!is_line_end(*p) && *p != '\t') ++p;
  }
  while (*p == ' ') ++p;
  const char* end = p;
  while (!is_line_end(*end) && *end != '\t') ++end;
  copy_cut(p, static_cast<std::size_t>(end - p), out, size);
  return TRUE;
}

BOOL GetLabelValue(const char* text, const char* label, char* out, std::size_t size) {
  if (!text || !label) return FALSE;
  const char* p = std::strstr(text, label);
  if (!p) return FALSE;
  p += std::strlen(label);
  while (*p == ' ' || *p == '\t') ++p;
  const char* end = std::strchr(p, '\n');
  if (!end || end == p) return FALSE;
  copy_cut(p, static_cast<std::size_t>(end - p), out, size);
  return TRUE;
}

LONG ScaledDecimal(const char* text, int digits) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The significant digits, and how many of them stand before the decimal point.
  std::string significant;
  long point = 0;
  bool any = false;
  for (; is_digit(*p); ++p, any = true) {
    if (significant.empty() && *p == '0') continue;  // leading zeros
    significant += *p;
    ++point;
  }
  if (*p == '.') {
    for (++p; is_digit(*p); ++p, any = true) {
      // Zeros after the point move it left: "0.05" leaves "5" with point -1, and 2 digits make
      // that 1, giving 5.
      if (significant.empty() && *p == '0') {
        --point;
        continue;
      }
      significant += *p;
    }
  }
  if (!any) return 0;
  if ((*p == 'e' || *p == 'E') && (is_digit(p[1]) || ((p[1] == '+' || p[1] == '-') && is_digit(p[2])))) {
    long exponent = std::strtol(p + 1, nullptr, 10);
    if (exponent > 1000) exponent = 1000;
    if (exponent < -1000) exponent = -1000;
    point += exponent;
  }
  point += digits;
  // The digits before the (moved) point make the truncated value.
  long long value = 0;
  for (long i = 0; i < point; ++i) {
    value = value * 10 + (i < static_cast<long>(significant.size()) ? significant[i] - '0' : 0);
    // Stopping here keeps value * 10 within long long. One past INT_MAX is let through, since it
    // is the magnitude of INT_MIN.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<LONG>(value);
}

void FormatScaled(LONG value, int digits, int width, char* out, std::size_t size) {
  long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  std::string number = std::to_string(magnitude);
  if (digits > 0) {
    // Pads so that a digit stands before the point: 5 at 2 digits becomes "005", then "0.05".
    if (number.size() <= static_cast<std::size_t>(digits)) number.insert(0, digits + 1 - number.size(), '0');
    number.insert(number.size() - digits, ".");
  }
  if (value < 0) number.insert(0, "-");
  std::snprintf(out, size, "%*s", width, number.c_str());
}
