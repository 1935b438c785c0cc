/*
 * Answers Windows-style questions about the system from the local machine's settings and registry,
 * from the Linux host, and from a fixed table of error texts. Version, drive mask, computer name
 * and system directory start from machine::local_root(), while memory, page size and processors
 * come from the kernel. The two time calls share one clock reading and one conversion and differ
 * in the time zone step. Nothing is kept between calls here except the last error.
 */
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <string>

#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"

namespace plat {

DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out;
  const char* p = source;
  while (*p) {
    const char* close = (*p == '%') ? std::strchr(p + 1, '%') : nullptr;
    // "%%" has no name between its signs, so the first '%' is copied as plain text and the second
    // may still open a reference. A '%' without a partner is copied the same way.
    if (close && close > p + 1) {
      std::string name(p + 1, close);
      if (const char* value = std::getenv(name.c_str())) {
        // The value goes straight to the output and is not scanned again, so a %NAME% inside it
        // stays as text.
        out += value;
        p = close + 1;
        continue;
      }
      // An undefined reference stays; its closing '%' may open the next one.
      out.append(p, close);
      // With A undefined and B set to "x", "%A%B%" becomes "%Ax": "%A" is copied, then the scan
      // resumes at the second '%', which opens %B%.
      p = close;
      continue;
    }
    out += *p++;
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  // The copy is all or nothing. A null destination serves to ask for the size: the result "abc"
  // returns 4.
  if (destination && size >= needed) std::memcpy(destination, out.c_str(), needed);
  return needed;
}

namespace {

// False when the "WindowsVersion" setting is not "MAJOR.MINOR" (the numbers are then 3.51).
bool version_numbers(DWORD* major, DWORD* minor, DWORD* build) {
  auto root = machine::local_root();
  std::string version = settings::get_string(root, "WindowsVersion", "3.51");
  unsigned a = 3, b = 51;
  char rest = 0;
  // The trailing %c catches surplus text: "3.51" converts two items, "3.51a" three and "4" one,
  // and exactly two are accepted.
  bool readable = std::sscanf(version.c_str(), "%u.%u%c", &a, &b, &rest) == 2;
  // sscanf may have stored a major number before it failed, so both are reset; otherwise "4" would
  // come out as 4.51.
  if (!readable) a = 3, b = 51;
  *major = a;
  *minor = b;
  *build = settings::get_dword(root, "WindowsBuild", 1057);
  return readable;
}

void fill(SYSTEMTIME* time, const std::tm& tm, long milliseconds) {
  // std::tm counts years from 1900 and months from 0, so 95 becomes 1995 and January becomes 1.
  // Weekdays need no shift, as both sides start with Sunday as 0.
  time->wYear = static_cast<WORD>(tm.tm_year + 1900);
  time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  time->wDay = static_cast<WORD>(tm.tm_mday);
  time->wHour = static_cast<WORD>(tm.tm_hour);
  time->wMinute = static_cast<WORD>(tm.tm_min);
  time->wSecond = static_cast<WORD>(tm.tm_sec);
  time->wMilliseconds = static_cast<WORD>(milliseconds);
}

// One reading of the wall time (the clock's, which tests may set): whole seconds and the
// milliseconds after them.
std::time_t wall_seconds(long* milliseconds) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock::wall_now().time_since_epoch());
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -1 ms becomes second -1
  // plus 999 ms. Truncation would leave -1, which turns into 65535 in the WORD field.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  *milliseconds = static_cast<long>((since_epoch - seconds).count());
  return static_cast<std::time_t>(seconds.count());
}

}  // namespace

DWORD GetVersion() {
  DWORD major, minor, build;
  // The result can be ignored because the numbers are filled in either way.
  version_numbers(&major, &minor, &build);
  // Version 3.51 with build 1057 gives 0x04213303: 0x03 is the major number, 0x33 the minor and
  // 0x0421 the build. The 15-bit mask on the build keeps bit 31 clear.
  return (major & 0xFF) | ((minor & 0xFF) << 8) | ((build & 0x7FFF) << 16);
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // The caller states the size of its structure; one that is too small is refused before anything
  // is written to it.
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The three fields are written even when the setting is unreadable, so callers must go by the
  // return value and not by the contents.
  if (!version_numbers(&info->dwMajorVersion, &info->dwMinorVersion, &info->dwBuildNumber)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  info->dwPlatformId = settings::get_dword(machine::local_root(), "WindowsPlatform", VER_PLATFORM_WIN32_NT);
  info->szCSDVersion[0] = '\0';
  return TRUE;
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
  const std::filesystem::path root = machine::local_root();
  // With an error_code the check reports a missing or unreachable root as false instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    SetLastError(ERROR_BAD_NETPATH);
    return 0;
  }
  const std::string path = (root / "System32").string();
  // For a root of "/m" the path has 11 characters: a short buffer returns 12, a sufficient one 11.
  // A nonzero result below `size` therefore means that the path was copied.
  if (buffer == nullptr || size < path.size() + 1) return static_cast<UINT>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<UINT>(path.size());
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The name the machine was given (machine create --computer-name), else the machine's own name.
  std::string name = registry::read_string(machine::local_root(),
                                           "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                           "ComputerName")
                         .value_or(machine::local_name())
                         .substr(0, MAX_COMPUTERNAME_LENGTH);
  // The name was cut to 15 characters above, so a buffer of 16 is enough. For "ALPHA", a *size of
  // 5 is refused and becomes 6, while 6 succeeds and becomes 5.
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

void GetLocalTime(SYSTEMTIME* time) {
  long milliseconds = 0;
  std::time_t seconds = wall_seconds(&milliseconds);
  std::tm tm{};
  // The _r form writes to the local `tm` instead of a buffer shared between threads. The process's
  // time zone applies here.
  localtime_r(&seconds, &tm);
  fill(time, tm, milliseconds);
}

void GetSystemTime(SYSTEMTIME* time) {
  long milliseconds = 0;
  std::time_t seconds = wall_seconds(&milliseconds);
  std::tm tm{};
  // Same steps as GetLocalTime, but the seconds are broken down as UTC.
  gmtime_r(&seconds, &tm);
  fill(time, tm, milliseconds);
}

namespace sysinfo {

std::string error_text(DWORD code) {
  struct Entry { DWORD code; const char* text; };
  // Codes must be unique, since the search returns the first match. Placeholders such as the %1 in
  // 193 and 317 are returned as written; nothing here fills them in.
  static const Entry kTexts[] = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough storage is available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough storage is available to complete this operation."},
      {18, "There are no more files."},
      {22, "The device does not recognize the command."},
      {23, "Data error (cyclic redundancy check)."},
      {31, "A device attached to the system is not functioning."},
      {32, "The process cannot access the file because it is being used by another process."},
      {50, "The request is not supported."},
      {53, "The network path was not found."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {111, "The file name is too long."},
      {120, "This function is not supported on this system."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {193, "%1 is not a valid application."},
      {203, "The system could not find the environment option that was entered."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {288, "Attempt to release mutex not owned by caller."},
      {298, "Too many posts were made to a semaphore."},
      {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
      {535, "There is a process on other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {996, "Overlapped I/O event is not in a signaled state."},
      {997, "Overlapped I/O operation is in progress."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1064, "An exception occurred in the service when handling the control request."},
      {1065, "The database specified does not exist."},
      {1100, "The physical end of the tape has been reached."},
      {1300, "Not all privileges referenced are assigned to the caller."},
      {1314, "A required privilege is not held by the client."},
      {1460, "This operation returned because the timeout period expired."},
      {1812, "The specified image file did not contain a resource section."},
      {1813, "The specified resource type cannot be found in the image file."},
      {1814, "The specified resource name cannot be found in the image file."},
      {1815, "The specified resource language ID cannot be found in the image file."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10061, "No connection could be made because the target machine actively refused it."},
  };
  for (const auto& entry : kTexts) {
    if (entry.code == code) return std::string(entry.text) + "\r\n";
  }
  // Without even the line ending, an unknown code differs from every entry in the table.
  return {};
}

}  // namespace sysinfo
void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  long page = ::sysconf(_SC_PAGESIZE);
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the fallbacks keep both values above zero for callers that
  // divide by them.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  // The 64 KiB unit known from Windows, a constant that is not asked from the host.
  info->dwAllocationGranularity = 65536;
}

namespace {
// Bytes of the process's address space in use (VmSize), 0 when unknown.
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // The first number in statm is the total program size in pages, hence the multiplication below.
  // A failed read returns 0, and the caller then reports the whole address space as available.
  if (!(statm >> pages)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::size_t>(page > 0 ? page : 4096);
}
}  // namespace

void GlobalMemoryStatus(MEMORYSTATUS* status) {
  if (status == nullptr) return;
  // plat::sysinfo is a namespace, so `struct` is needed to name the system's type and the leading
  // :: to reach its function.
  struct sysinfo info {};
  // On failure the caller's structure stays as it was.
  if (::sysinfo(&info) != 0) return;
  // The kernel gives its counts in blocks of mem_unit bytes. Taking 0 as 1 keeps the sizes from
  // all becoming zero.
  std::size_t unit = info.mem_unit ? info.mem_unit : 1;
  std::size_t total = info.totalram * unit;
  std::size_t available = (info.freeram + info.bufferram) * unit;
  // Keeps the unsigned subtraction in the load formula from wrapping round.
  if (available > total) available = total;
  status->dwLength = sizeof(MEMORYSTATUS);
  status->dwTotalPhys = total;
  status->dwAvailPhys = available;
  // Multiplying first keeps the fraction: with 8000 in total and 6000 available, 2000 * 100 / 8000
  // gives 25, while dividing first would give 0.
  status->dwMemoryLoad = total ? static_cast<DWORD>((total - available) * 100 / total) : 0;
  status->dwTotalPageFile = total + info.totalswap * unit;
  status->dwAvailPageFile = available + info.freeswap * unit;
  // The user address space of an x86-64 process (47 bits).
  status->dwTotalVirtual = std::size_t{1} << 47;
  std::size_t used = address_space_in_use();
  // The comparison guards the unsigned subtraction: usage at or above the total gives 0 and not a
  // huge number.
  status->dwAvailVirtual = used < status->dwTotalVirtual ? status->dwTotalVirtual - used : 0;
}

// The stored mask is returned as it is; the host's mounts are not consulted.
DWORD GetLogicalDrives() { return settings::get_dword(machine::local_root(), "LogicalDrives", 0x4); }

}  // namespace plat
