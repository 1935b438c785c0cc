// Conversion between the system code page and UTF-16. The system code page is UTF-8, so
// CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 all mean UTF-8; other code pages -> 87.
#pragma once
#include "plat/types.h"

using WCHAR = char16_t;

namespace plat {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Both calls: a length of -1 means a NUL-terminated input whose NUL is converted and counted;
// an output size of 0 asks for the units needed. Invalid input becomes U+FFFD unless the
// ERR_INVALID_CHARS flag is given (then 0 with 1113). Returns the units written (or needed);
// 0 on failure with the last error: 87 (bad arguments or code page), 1004 (flags), 122 (the
// output is too small; what fitted has been written), 1113.
// MB_PRECOMPOSED is accepted and changes nothing: text here is never decomposed.
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* multi_byte, int multi_byte_size,
                        WCHAR* wide, int wide_size);
// default_char and used_default must be NULL (a UTF-8 code page has no default character).
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int wide_size, char* multi_byte,
                        int multi_byte_size, const char* default_char, BOOL* used_default);

}  // namespace plat
