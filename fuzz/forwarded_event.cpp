// The board page's parse of a forwarded event (a board alert of code 0x4000), over the text as
// the alert drain holds it: at most 999 bytes and a NUL in a 1000-byte buffer. Input: the alert
// text. A parsed record must point only into the buffer, at non-empty lines without newlines, in
// line order, with at most 10 strings; a text without 9 lines never parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "forwarded_event.h"

namespace {

constexpr std::size_t kBuffer = 1000;

// `text` must be a whole non-empty line inside the buffer, after `after` (if any).
const char* CheckLine(const char* buffer, const char* text, const char* after) {
  if (!text || text < buffer || text >= buffer + kBuffer || (after && text <= after)) std::abort();
  std::size_t length = strnlen(text, buffer + kBuffer - text);
  if (length == 0 || text + length >= buffer + kBuffer || std::memchr(text, '\n', length)) std::abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char buffer[kBuffer] = {};
  std::memcpy(buffer, data, size < kBuffer - 1 ? size : kBuffer - 1);
  std::size_t lines = 0;
  for (const char* p = buffer; *p;) {
    while (*p == '\n') ++p;
    if (!*p) break;
    ++lines;
    while (*p && *p != '\n') ++p;
  }

  cfgkpx::ForwardedEventRecord record;
  if (!cfgkpx::ParseForwardedEvent(buffer, &record)) return 0;
  if (lines < 9 || lines > static_cast<std::size_t>(cfgkpx::kForwardedMaxLines)) std::abort();
  if (record.count > cfgkpx::kForwardedMaxStrings || lines < 9u + record.count) std::abort();
  const char* last = CheckLine(buffer, record.source, nullptr);
  for (int i = 0; i < record.count; ++i) last = CheckLine(buffer, record.strings[i], last);
  return 0;
}
