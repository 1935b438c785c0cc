// System information the system's code asks Windows for: environment expansion, the reported
// Windows version, the computer name, local and system time, and the system's error texts.
#pragma once
#include <cstddef>
#include <string>

#include "plat/types.h"

namespace plat {

// Replaces every %NAME% that the environment defines; undefined references stay as written.
// Returns the characters needed including the NUL; when that exceeds `size`, nothing useful is
// written and the caller retries with a larger buffer.
DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size);

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  char szCSDVersion[128] = {};
};
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// The version this machine reports: platform settings "WindowsVersion" ("3.51" by default),
// "WindowsBuild" (1057) and "WindowsPlatform" (VER_PLATFORM_WIN32_NT). GetVersion packs it the
// classic way: low byte major, next byte minor, high word the build (bit 31 clear on NT); it
// reads a "WindowsVersion" that is not "MAJOR.MINOR" as 3.51, while GetVersionExA fails on it
// with 13 (the version cannot be told).
DWORD GetVersion();
BOOL GetVersionExA(OSVERSIONINFOA* info);

// The local machine's system directory, <machine root>/System32 (its drivers directory is
// System32/drivers); returns its length without the NUL, or, when `size` is too small, the size
// needed with the NUL (buffer untouched). 0 with 53 when the local machine does not exist.
UINT GetSystemDirectoryA(char* buffer, UINT size);

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// The local machine's name, at most 15 characters. *size in: buffer characters; out: characters
// written without the NUL, or the size needed (with 111, ERROR_BUFFER_OVERFLOW) when it is short.
BOOL GetComputerNameA(char* buffer, DWORD* size);

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);

struct SYSTEM_INFO {
  DWORD dwPageSize = 0;
  DWORD dwNumberOfProcessors = 0;
  DWORD dwAllocationGranularity = 0;
};
// The page size and the number of processors online.
void GetSystemInfo(SYSTEM_INFO* info);

// Memory in bytes, as wide as the host's (callers that keep 32-bit values clamp them). Physical
// memory is the host's RAM; the paging file is RAM and swap together (the commit limit); virtual
// memory is the process's address space.
struct MEMORYSTATUS {
  DWORD dwLength = sizeof(MEMORYSTATUS);
  DWORD dwMemoryLoad = 0;  // percent of physical memory in use
  std::size_t dwTotalPhys = 0;
  std::size_t dwAvailPhys = 0;
  std::size_t dwTotalPageFile = 0;
  std::size_t dwAvailPageFile = 0;
  std::size_t dwTotalVirtual = 0;
  std::size_t dwAvailVirtual = 0;
};
void GlobalMemoryStatus(MEMORYSTATUS* status);

// Bit n set: drive letter 'A' + n exists. A Linux machine has no drive letters: the mask is the
// platform setting "LogicalDrives" (default 0x4, drive C:).
DWORD GetLogicalDrives();

namespace sysinfo {
// The system's text for a Win32 error, ending in "\r\n" as the system's texts do; empty when the
// system has no text for it.
std::string error_text(DWORD code);
}  // namespace sysinfo

}  // namespace plat
