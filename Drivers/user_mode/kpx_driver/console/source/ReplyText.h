// Reading the texts of the board's command replies: lines ended by "\n" (the first a heading),
// fields separated by runs of tabs, values found after their labels, and decimal numbers.
#pragma once
#include <cstddef>

#include "plat/types.h"

// The position after the next "\n"; NULL when there is none or nothing follows it.
const char* NextLine(const char* text);
// The n-th field (from 1) of the line at `line`: tabs before a field are skipped, then blanks;
// the field runs to the next tab, line end or end of text. It is copied into out (size bytes
// with its NUL, cut to fit). FALSE when the line ends before field n.
BOOL GetField(const char* line, int n, char* out, std::size_t size);
// The value after the first occurrence of `label`: blanks and tabs skipped, then up to the next
// "\n" (cut to fit out). FALSE when the label is missing, no "\n" follows it or the value is empty.
BOOL GetLabelValue(const char* text, const char* label, char* out, std::size_t size);
// The decimal number at the start of text (blanks, a sign, digits, a fraction, an exponent)
// times 10^digits, truncated toward zero and held within LONG; 0 when no number is there. The
// decimal text is scaled exactly, never through binary floating point, so "4.35" at 2 digits
// is 435 and a value read and written back never drifts.
LONG ScaledDecimal(const char* text, int digits);
// The value in units of 10^-digits as "%*.*f" prints value / 10^digits, exactly.
void FormatScaled(LONG value, int digits, int width, char* out, std::size_t size);
