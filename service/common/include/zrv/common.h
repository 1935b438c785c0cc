// Registry, event-log and privilege helpers of the service program. The service exports them to
// its plug-ins, and other deliverables compile the same code in.
//
// Linkage: the overloaded LogEvent, RegSet and RegQuery can only have C++ linkage (plug-ins bind
// them through this header); the other names are extern "C", so they are also found by their
// plain names. Input strings are const char* (the routines never write to them); the string
// arrays are std::vector<std::string>.
#pragma once
#include <string>
#include <vector>

#include "plat/types.h"

// Event type for a message id from its severity bits 31-30: 2 -> warning, 3 -> error,
// 0 and 1 -> information.
extern "C" WORD GetEventType(DWORD id);

// Writes an entry with the event type of the id, category 0. FALSE when source is NULL, when a
// first string is required and NULL, or when the entry could not be written. With two strings
// and a NULL second one, the entry is written with the first string alone.
BOOL LogEvent(HANDLE source, DWORD id);
BOOL LogEvent(HANDLE source, DWORD id, const char* s1);
BOOL LogEvent(HANDLE source, DWORD id, const char* s1, const char* s2);

// REG_SZ (text NULL -> 1, nothing written) and REG_DWORD values; registry error codes.
LONG RegSet(HKEY key, const char* value_name, const char* text);
LONG RegSet(HKEY key, const char* value_name, DWORD value);

// String form: *size is the buffer size in and the data size out. out is always a terminated
// string within the buffer: "" when the value is missing (2) or on another error; on 234 the
// start of the data (and *size the bytes needed, with a terminator).
LONG RegQuery(HKEY key, const char* value_name, char* out, DWORD* size);
// DWORD form: a value of any type of at most 4 bytes, zero-extended; on failure *out is untouched.
LONG RegQuery(HKEY key, const char* value_name, DWORD* out);

// Subkey names from index 0 until enumeration fails (a name of 200 characters or more ends it);
// TRUE when at least one name was found.
extern "C" BOOL RegGetSubKeys(HKEY key, std::vector<std::string>* out);
// The strings of a multi-string value: the first (even empty), then each until an empty one or
// the end of the data. 0 or the registry error.
extern "C" LONG RegGetMultiSz(HKEY key, const char* value_name, std::vector<std::string>* out);

// Enables one privilege in the process token; TRUE only when it is now enabled.
extern "C" BOOL EnablePrivilege(const char* system_name, const char* privilege_name);
