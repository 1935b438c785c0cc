// What the K20 event plug-in takes from the service program that loads it. These are left
// unresolved in the plug-in and bound, when it is loaded, to the program's exported definitions:
// the plug-in works only inside the service process (or a test program exporting the same names).
#pragma once
#include "plat/types.h"

extern "C" {
BOOL Notify(const char* group, const char* eventName, HANDLE eventSource, DWORD messageId, DWORD trapNumber,
            HMODULE module, const char* s1, const char* s2);
BOOL GetMessageText(DWORD messageId, HMODULE module, const char* s1, const char* s2, char* out, int size);
int Shutdown(const char* text, int seconds, UINT flags);
}
