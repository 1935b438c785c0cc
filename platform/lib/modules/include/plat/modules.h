// Loadable modules (shared objects), directory search, the current directory and environment
// variables. An HMODULE is the handle dlopen returns; GetModuleHandle(NULL) is dlopen(NULL).
// Paths given to these calls may use "\" as a separator (".\Tavrix.HWX"); it is read as "/".
#pragma once
#include <filesystem>
#include <string>
#include <cstddef>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat {

inline constexpr DWORD MAX_PATH = 260;

// Loads a module with its symbols kept local to it (RTLD_LOCAL), so that plug-ins exporting the
// same entry names never bind to each other. Failure -> NULL with 126 (no such file, or a library
// that cannot be loaded), 127 (a symbol it imports is missing) or 193 (not a library).
HMODULE LoadLibrary(const char* path);
// Modules are never unloaded: FreeLibrary only checks the handle.
BOOL FreeLibrary(HMODULE module);
// The address of an entry exported by the module itself under exactly this name; an entry that
// only a library it depends on defines does not count. Missing -> NULL with 127.
void* GetProcAddress(HMODULE module, const char* name);
// NULL -> the program. A name is matched against the file names of loaded modules, ignoring case
// and directories ("Tavrix.HWX"). Not loaded -> NULL with 126.
HMODULE GetModuleHandle(const char* name);
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
// With FROM_ADDRESS, `name` is an address inside a module (a plug-in finds its own handle this
// way, e.g. from one of its functions); otherwise as GetModuleHandle.
BOOL GetModuleHandleEx(DWORD flags, const char* name, HMODULE* module);
// Full path of the module's file (NULL -> the program). Returns the characters copied without the
// NUL; a short buffer is filled with a truncated, terminated path, returns size and sets 122.
DWORD GetModuleFileName(HMODULE module, char* file_name, DWORD size);

// Directory search. The pattern is "[dir\]name" with * and ? matched case-insensitively against
// whole file names ("*.HWX" finds "a.hwx"). Entries come in name order (case-insensitive), so a
// search gives the same order on every run.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;  // 100 ns units since 1601-01-01 UTC
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;
  DWORD dwReserved1 = 0;
  char cFileName[MAX_PATH] = {};
  char cAlternateFileName[14] = {};
};

// First match -> a search handle; none -> INVALID_HANDLE_VALUE with 2 (3 when the directory is
// missing). Names longer than cFileName holds are skipped.
HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* data);
// Next match; the end -> FALSE with 18.
BOOL FindNextFile(HANDLE search, WIN32_FIND_DATA* data);
BOOL FindClose(HANDLE search);

// The process's current directory. GetCurrentDirectory returns the length without the NUL, or,
// when the buffer is too small, the size needed with the NUL (buffer untouched).
BOOL SetCurrentDirectory(const char* path);
DWORD GetCurrentDirectory(DWORD size, char* buffer);

// Copies a disk file. Names match existing files and directories ignoring case, as file names on
// Windows do ("Drivers" is "drivers"; an existing target of another case is the one replaced).
// The copy is written beside the target and renamed over it once complete, so a failed copy
// leaves the target as it was, and a running program's file can be replaced. fail_if_exists:
// an existing target gives 80. Errors: 2 (no source), 3 (no target directory), 5, 112, ...
BOOL CopyFile(const char* existing_file, const char* new_file, BOOL fail_if_exists);
inline BOOL CopyFileA(const char* existing_file, const char* new_file, BOOL fail_if_exists) {
  return CopyFile(existing_file, new_file, fail_if_exists);
}

namespace files {
// `path` ("\" or "/" separating) with each part that exists matched ignoring case; the parts
// from the first one that is missing on stay as written.
std::filesystem::path resolve_ignoring_case(const std::string& path);
}  // namespace files

// Value of an environment variable: the length without the NUL; a short buffer -> the size needed
// with the NUL; missing -> 0 with 203.
DWORD GetEnvironmentVariable(const char* name, char* buffer, DWORD size);

}  // namespace plat
