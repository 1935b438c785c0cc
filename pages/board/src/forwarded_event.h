// A board alert of code 0x4000 carries an event that the board forwards for the event log, one
// item a line: source on line 3, event id on 4, category on 5, type on 6, the count of insertion
// strings on 9 and the strings on the lines after it (empty lines not counted).
#pragma once
#include "plat/types.h"

namespace cfgkpx {

inline constexpr DWORD kForwardedEventCode = 0x4000;
inline constexpr int kForwardedMaxStrings = 10;
inline constexpr int kForwardedMaxLines = 100;

// All texts point into the parsed alert's buffer.
struct ForwardedEventRecord {
  const char* source = nullptr;
  DWORD event_id = 0;
  WORD category = 0;  // low 16 bits of the line's number
  WORD type = 0;      // low 16 bits of the line's number
  WORD count = 0;     // 0 to 10
  const char* strings[kForwardedMaxStrings] = {};
};

// Splits the NUL-terminated `text` into lines in place (each newline becomes a NUL; empty lines
// are skipped) and fills `record`. FALSE when the text has more than 100 or fewer than 9 lines,
// when a number line holds no decimal number or one that does not fit 32 bits, when the count is
// not 0 to 10, or when fewer than `count` strings follow it.
BOOL ParseForwardedEvent(char* text, ForwardedEventRecord* record);

}  // namespace cfgkpx
