/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Both public calls check their
 * arguments, then the flags, convert the whole input into a temporary string, and let deliver
 * measure or copy it. Strict mode therefore fails before any output is written, while a short
 * buffer still receives what fits. Failures return 0 with the last error set; success does not
 * touch the last error.
 */
#include "plat/text.h"

#include <string>

#include "plat/errors.h"

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool utf8_code_page(UINT code_page) {
  return code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_THREAD_ACP || code_page == CP_UTF8;
}

// Decodes one scalar value at s[*i] (advancing *i); false for an ill-formed sequence, after
// which *i has moved past its longest valid prefix (at least one byte).
bool decode_utf8(const unsigned char* s, std::size_t n, std::size_t* i, char32_t* out) {
  unsigned char b = s[(*i)++];
  if (b < 0x80) {
    *out = b;
    return true;
  }
  int extra;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are continuation
  // bytes and cannot lead.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  for (int k = 0; k < extra; ++k) {
    if (*i >= n) return false;
    unsigned char c = s[*i];
    // The offending byte is not consumed, so it is decoded afresh: E2 82 41 gives one replacement
    // character and then the letter A.
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    ++*i;
  }
  *out = cp;
  return true;
}

// The reverse of decode_utf8: 0x20AC becomes E2 82 AC. Surrogates are not checked here, so the
// caller must have replaced them.
void encode_utf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Copies the converted units out, or reports how many are needed.
template <class Unit, class Text>
int deliver(const Text& converted, Unit* out, int out_size) {
  // The count is returned as an int, so a longer result cannot be reported.
  if (converted.size() > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int units = static_cast<int>(converted.size());
  // Tested before out is used, because a measuring call may pass a null buffer.
  if (out_size == 0) return units;
  if (units > out_size) {
    // The cut is by units, so it may fall inside a multi-byte sequence or a surrogate pair.
    for (int k = 0; k < out_size; ++k) out[k] = static_cast<Unit>(converted[k]);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is added; the output ends in NUL only if the converted input did.
  for (int k = 0; k < units; ++k) out[k] = static_cast<Unit>(converted[k]);
  return units;
}

template <class In, class Out>
bool bad_arguments(const In* in, int in_size, const Out* out, int out_size) {
  // An empty input is an error, not an empty result. Converting in place is refused, though only
  // equal start addresses are detected.
  return in == nullptr || in_size == 0 || in_size < -1 || out_size < 0 || (out == nullptr && out_size != 0) ||
         (out != nullptr && static_cast<const void*>(out) == static_cast<const void*>(in));
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* multi_byte, int multi_byte_size,
                        WCHAR* wide, int wide_size) {
  if (!utf8_code_page(code_page) || bad_arguments(multi_byte, multi_byte_size, wide, wide_size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is counted in n, so it is converted like any other character.
  std::size_t n = multi_byte_size == -1 ? std::char_traits<char>::length(multi_byte) + 1
                                         : static_cast<std::size_t>(multi_byte_size);
  const auto* s = reinterpret_cast<const unsigned char*>(multi_byte);
  std::u16string converted;
  // There is no step here because decode_utf8 advances i by at least one byte, even on failure.
  for (std::size_t i = 0; i < n;) {
    char32_t cp;
    if (!decode_utf8(s, n, &i, &cp)) {
      if (flags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      converted += static_cast<char16_t>(0xD800 | (cp >> 10));
      converted += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      converted += static_cast<char16_t>(cp);
    }
  }
  return deliver(converted, wide, wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int wide_size, char* multi_byte,
                        int multi_byte_size, const char* default_char, BOOL* used_default) {
  if (!utf8_code_page(code_page) || bad_arguments(wide, wide_size, multi_byte, multi_byte_size) ||
      default_char != nullptr || used_default != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::size_t n = wide_size == -1 ? std::char_traits<char16_t>::length(wide) + 1 : static_cast<std::size_t>(wide_size);
  std::string converted;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    encode_utf8(cp, &converted);
  }
  return deliver(converted, multi_byte, multi_byte_size);
}

}  // namespace plat
