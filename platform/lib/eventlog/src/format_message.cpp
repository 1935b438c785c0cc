// FormatMessage: inserts, escapes and the line-width rule (docs/platform-eventlog.md).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plat/message_table.h"
#include "plat/sysinfo.h"

namespace plat {

namespace {

// Turns a message text into finished output. FormatMessage takes the text from a string, a
// module's table or the system's messages, then passes it to format(), which expands escapes and
// inserts in one pass into hard lines and joins or wraps them according to the width byte. Inserts
// come through a callback, so format() knows nothing of argument arrays; array_insert serves that
// case and string_inserts serves lists. A callback cannot fail the call directly: it sets a flag
// that FormatMessage checks once formatting is done.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Byte index after `chars` UTF-8 characters from `from` (or the end).
std::size_t advance_chars(const std::string& s, std::size_t from, std::size_t chars) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped with it, so a cut never
  // splits one. In "aéb", two characters from 0 give index 3.
  std::size_t i = from;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

std::string rtrim(std::string s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
  return s;
}

// Wraps one hard line at white space to `width` characters; a word longer than the width is cut.
void wrap(const std::string& line, std::size_t width, std::vector<std::string>* out) {
  // With width 7, "the quick fox" becomes "the", "quick" and "fox": the first limit falls inside
  // "quick", so the search goes back to the blank at 3.
  std::size_t pos = 0;
  for (;;) {
    std::size_t limit = advance_chars(line, pos, width);
    // An empty line passes here too and yields one empty output line, which keeps blank lines made
    // by %n%n.
    if (limit >= line.size()) {
      out->push_back(rtrim(line.substr(pos)));
      return;
    }
    std::size_t brk = std::string::npos;
    // A blank right at the limit means the words before it fit exactly: "hello world" at width 5
    // gives "hello".
    if (is_blank(line[limit])) {
      brk = limit;
    } else {
      // The search stops at pos + 1, so a break is never placed at `pos` itself and each round
      // moves forward.
      for (std::size_t i = limit; i > pos + 1;) {
        --i;
        if (is_blank(line[i])) {
          brk = i;
          break;
        }
      }
    }
    if (brk == std::string::npos) {
      out->push_back(line.substr(pos, limit - pos));
      pos = limit;
    } else {
      out->push_back(rtrim(line.substr(pos, brk - pos)));
      pos = brk;
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      // Only blanks were left after the break, so no empty line is added for them.
      if (pos >= line.size()) return;
    }
  }
}

// A printf conversion named in a text (%1!08X!): flags, width, precision, an optional size and
// one of d i o u x X c s. Anything else (such as '*' or 'n') is refused.
bool parse_conversion(std::string_view conversion_text, std::string* c_format, char* conversion, bool* wide) {
  // Rebuilds the conversion as a C format. "08X" gives "%0" from the flags, "%08" from the digits
  // and finally "%08X".
  std::size_t i = 0;
  std::string body = "%";
  while (i < conversion_text.size() && std::strchr("-+ #0", conversion_text[i])) body += conversion_text[i++];
  // Widths and precisions of at most three digits: a text cannot ask for a giant field.
  auto digits = [&] {
    std::size_t start = i;
    while (i < conversion_text.size() && conversion_text[i] >= '0' && conversion_text[i] <= '9') body += conversion_text[i++];
    return i - start <= 3;
  };
  if (!digits()) return false;
  if (i < conversion_text.size() && conversion_text[i] == '.') {
    body += conversion_text[i++];
    if (!digits()) return false;
  }
  std::string_view rest = conversion_text.substr(i);
  *wide = false;
  // Longer names stand before their prefixes ("ll" before "l", "I64" before "I"), or the shorter
  // would match first. The size is dropped from the C format and only the 64-bit ones return as
  // "ll": "I64d" becomes "%lld", "ld" becomes "%d".
  for (std::string_view size : {"I64", "ll", "hh", "I32", "h", "l", "I"}) {
    if (rest.size() > size.size() && rest.substr(0, size.size()) == size) {
      *wide = size == "I64" || size == "ll";
      rest.remove_prefix(size.size());
      break;
    }
  }
  // Exactly one character may remain, so trailing text after the conversion refuses the whole
  // insert.
  if (rest.size() != 1 || !std::strchr("diouxXcs", rest[0])) return false;
  *conversion = rest[0];
  *c_format = body + (*wide ? "ll" : "") + rest[0];
  return true;
}

// Formats slot n - 1 of the caller's array. A refused conversion sets *bad, which makes
// FormatMessage fail with 87.
std::optional<std::string> array_insert(const std::uintptr_t* args, unsigned n, std::string_view conversion_text,
                                        bool* bad) {
  std::string c_format;
  char conversion = 's';
  bool wide = false;
  if (!parse_conversion(conversion_text, &c_format, &conversion, &wide)) {
    *bad = true;
    return std::nullopt;
  }
  // The array carries no length: a text naming %3 reads args[2], so the caller must supply slots
  // up to the highest insert used.
  std::uintptr_t value = args[n - 1];
  char buf[128];
  int len = 0;
  switch (conversion) {
    case 's': {
      const char* s = reinterpret_cast<const char*>(value);
      if (s == nullptr) s = "";
      // Plain strings skip snprintf and are copied whole, whatever their length.
      if (c_format == "%s") return std::string(s);
      std::string out(1024, '\0');
      len = std::snprintf(out.data(), out.size(), c_format.c_str(), s);
      if (len < 0) return std::string();
      // snprintf returns the length it needed, not what it stored, so a longer result is formatted
      // again in a buffer with room for the NUL.
      if (static_cast<std::size_t>(len) >= out.size()) {
        out.resize(static_cast<std::size_t>(len) + 1);
        std::snprintf(out.data(), out.size(), c_format.c_str(), s);
      }
      out.resize(static_cast<std::size_t>(len));
      return out;
    }
    case 'c':
      len = std::snprintf(buf, sizeof buf, c_format.c_str(), static_cast<int>(static_cast<char>(value)));
      break;
    case 'd':
    case 'i':
      // Without a 64-bit size just the low 32 bits of the slot count: 0xFFFFFFFF prints as -1 with
      // d and as 4294967295 with u.
      len = wide ? std::snprintf(buf, sizeof buf, c_format.c_str(), static_cast<long long>(value))
                 : std::snprintf(buf, sizeof buf, c_format.c_str(), static_cast<int>(static_cast<std::int32_t>(value)));
      break;
    default:
      len = wide ? std::snprintf(buf, sizeof buf, c_format.c_str(), static_cast<unsigned long long>(value))
                 : std::snprintf(buf, sizeof buf, c_format.c_str(), static_cast<unsigned>(static_cast<std::uint32_t>(value)));
      break;
  }
  if (len < 0) return std::string();
  // `len` is the wanted length and may exceed the buffer: "%200d" gives 200, of which 127
  // characters are kept.
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof buf - 1));
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // Zero bytes are raised to one because malloc(0) may return NULL, which callers would take for
  // lack of memory.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

namespace msgtable {

std::string format(std::string_view text, DWORD flags, const InsertSource& inserts) {
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool ignore_inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  // Starts with one line so that back() is valid from the first character on.
  std::vector<std::string> hard_lines(1);
  bool ended_by_zero = false;
  for (std::size_t i = 0; i < text.size() && !ended_by_zero; ++i) {
    char c = text[i];
    // Fetched anew for each character, since the emplace_back for %n may move the strings and
    // leave the reference dangling.
    std::string& line = hard_lines.back();
    if (c == '\r' || c == '\n') {
      if (width == 0) {
        line += c;
      } else {
        line += ' ';
        // CR LF counts as one break and gives one blank.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      }
      continue;
    }
    if (c != '%' || i + 1 >= text.size()) {
      line += c;
      continue;
    }
    char e = text[++i];
    if (e >= '1' && e <= '9') {
      // Index of the '%', kept so that an insert without a value can be copied back exactly as
      // written, conversion included.
      std::size_t start = i - 1;
      unsigned n = unsigned(e - '0');
      // At most two digits belong to the number: "%123" is insert 12 followed by "3".
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') n = n * 10 + unsigned(text[++i] - '0');
      std::string_view conversion = "s";
      if (i + 1 < text.size() && text[i + 1] == '!') {
        std::size_t close = text.find('!', i + 2);
        // Without a closing '!' the mark is ordinary text and the conversion stays "s".
        if (close != std::string_view::npos) {
          conversion = text.substr(i + 2, close - i - 2);
          i = close;
        }
      }
      std::optional<std::string> value;
      if (!ignore_inserts && inserts) value = inserts(n, conversion);
      if (!value) {
        line.append(text.substr(start, i + 1 - start));
      } else {
        // The value is appended without being scanned, so a '%' inside it is not taken as an
        // escape. With a width set, its line breaks become blanks, or they would upset the
        // wrapping.
        for (char v : *value) line += (width != 0 && (v == '\r' || v == '\n')) ? ' ' : v;
      }
      continue;
    }
    switch (e) {
      case 'n': hard_lines.emplace_back(); break;
      case '0': ended_by_zero = true; break;
      case 'r': line += '\r'; break;
      case 't': line += '\t'; break;
      case '%': line += '%'; break;
      case '.': line += '.'; break;
      case '!': line += '!'; break;
      case ' ': line += ' '; break;
      default: line += '%'; line += e; break;
    }
  }
  std::string result;
  // Here breaks go between lines, not after the last: "a%nb" ends without one, while "a%n" ends
  // with one because an empty line follows.
  if (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    for (std::size_t i = 0; i < hard_lines.size(); ++i) {
      if (i) result += "\r\n";
      result += width == 0 ? hard_lines[i] : rtrim(hard_lines[i]);
    }
  } else {
    // A %n at the very end already ended the last line.
    if (hard_lines.size() > 1 && hard_lines.back().empty()) hard_lines.pop_back();
    std::vector<std::string> lines;
    for (const auto& h : hard_lines) wrap(h, width, &lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      result += lines[i];
      // Wrapped output ends each line with a break, except the last one when the text stopped at
      // %0.
      if (!(ended_by_zero && i + 1 == lines.size())) result += "\r\n";
    }
  }
  return result;
}

InsertSource string_inserts(const std::vector<std::string>& strings) {
  // Captures a copy of the list, so the returned function may outlive the argument. The conversion
  // is ignored: "%1!d!" gives the string as it is.
  return [strings](unsigned n, std::string_view) -> std::optional<std::string> {
    if (n == 0 || n > strings.size()) return std::nullopt;
    return strings[n - 1];
  };
}

}  // namespace msgtable

DWORD FormatMessage(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                    char* buffer, DWORD size, va_list* arguments) {
  std::string text;
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = static_cast<const char*>(source);
  } else {
    // Stands if neither the module nor the system flag is given, so such a call fails with 87.
    DWORD error = ERROR_INVALID_PARAMETER;
    bool found = false;
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
      HMODULE module = static_cast<HMODULE>(const_cast<void*>(source));
      if (auto table = msgtable::from_module(module)) {
        if (const std::string* t = table->find(message_id, language_id, &error)) {
          text = *t;
          found = true;
        }
      } else {
        error = GetLastError();
      }
    }
    // Tried after the module, whatever the reason that failed; if this fails too, its error
    // replaces the module's.
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
      if (language_id != 0 && language_id != 1) {
        error = ERROR_RESOURCE_LANG_NOT_FOUND;
      } else if (std::string t = sysinfo::error_text(message_id); !t.empty()) {
        text = std::move(t);
        found = true;
      } else {
        error = ERROR_MR_MID_NOT_FOUND;
      }
    }
    if (!found) {
      SetLastError(error);
      return 0;
    }
  }

  bool bad = false;
  msgtable::InsertSource inserts;
  // Without arguments `inserts` stays empty, and format() then leaves the placeholders in the
  // text.
  if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && arguments) {
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
      const auto* array = reinterpret_cast<const std::uintptr_t*>(arguments);
      inserts = [array, &bad](unsigned n, std::string_view conversion_text) { return array_insert(array, n, conversion_text, &bad); };
    } else {
      // Runs only when the text really holds an insert, so a va_list passed with a plain text does
      // no harm.
      inserts = [&bad](unsigned, std::string_view) -> std::optional<std::string> {
        bad = true;
        return std::nullopt;
      };
    }
  }
  std::string out = msgtable::format(text, flags, inserts);
  // format() carries on after a bad insert; its output is dropped here, before any memory is
  // allocated or the buffer touched.
  if (bad) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // An empty text hands out no memory: callers take a 0 return as nothing to free.
    if (out.empty()) {
      *reinterpret_cast<char**>(buffer) = nullptr;
      return 0;
    }
    // `size` is a minimum here: a text of 5 characters takes 6 bytes with size 0 and 64 with size
    // 64.
    std::size_t bytes = std::max<std::size_t>(out.size() + 1, size);
    char* memory = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!memory) return 0;
    std::memcpy(memory, out.c_str(), out.size() + 1);
    *reinterpret_cast<char**>(buffer) = memory;
  } else {
    // The NUL counts: "hello" needs a size of 6. A text that does not fit leaves the buffer
    // untouched, with nothing cut to length.
    if (!buffer || out.size() + 1 > size) {
      SetLastError(buffer ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
  }
  // An empty text in a caller's buffer also returns 0, though its NUL has been stored.
  return static_cast<DWORD>(out.size());
}

}  // namespace plat
