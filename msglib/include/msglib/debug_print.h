// One-line diagnostics of the counter build of the message library. The counter DLL supplies
// DebugPrint; until it does, the library's counter build carries a stand-in (src/debug_print.cpp).
#pragma once

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
