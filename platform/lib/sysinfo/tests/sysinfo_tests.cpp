/*
 * Checks the system-information calls by arranging their inputs (environment variables, registry
 * settings, the wall clock) and comparing the results with fixed values. Tests that need a machine
 * create a TempNet first; settings written beneath its root are then seen through the public
 * calls. Sizes are checked along with contents, because the calls count the terminating NUL when a
 * buffer is too small but, in some cases, not on success. Environment variables and the wall clock
 * belong to the whole process, so a test sets what it depends on before it calls.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

// The returned count includes the NUL, so it must equal the length plus one. The first check
// catches text that did not fit in the 256 bytes.
std::string expand(const char* text) {
  char buffer[256];
  DWORD needed = ExpandEnvironmentStringsA(text, buffer, sizeof buffer);
  EXPECT_LE(needed, sizeof buffer);
  EXPECT_EQ(needed, std::strlen(buffer) + 1);
  return buffer;
}

TEST(SysInfo, ExpandsDefinedReferencesAndKeepsOthers) {
  setenv("ZTEST_ROOT", "C:\\WINNT", 1);
  unsetenv("ZTEST_NONE");
  struct Case { const char* in; const char* out; };
  // A percent sign that ends an undefined name is not used up: it can open the next reference. In
  // the fourth case "%ZTEST_NONE" stays as it is, and "%ZTEST_ROOT%" after it still expands.
  const Case cases[] = {
      {"%ZTEST_ROOT%\\system32", "C:\\WINNT\\system32"},
      {"no reference", "no reference"},
      {"%ZTEST_NONE%\\x", "%ZTEST_NONE%\\x"},
      {"%ZTEST_NONE%ZTEST_ROOT%", "%ZTEST_NONEC:\\WINNT"},
      {"100%", "100%"},
      {"%%", "%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
  char small[4];
  // The result is the size needed, not the size written: "C:\WINNT" is 8 characters, plus the NUL
  // makes 9, although only 4 bytes are offered.
  EXPECT_EQ(ExpandEnvironmentStringsA("%ZTEST_ROOT%", small, sizeof small), 9u);
}

TEST(SysInfo, ComputerNameIsCutTo15AndReportsItsSize) {
  testkit::TempNet net{"AVERYVERYVERYLONGNAME"};
  // The variable is in lower case while the machine is in upper case, so the expected upper-case
  // result also covers the conversion. The cut leaves 15 of the 21 characters.
  setenv("ZARVEL_MACHINE", "averyveryverylongname", 1);
  char name[32];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_STREQ(name, "AVERYVERYVERYLO");
  EXPECT_EQ(size, 15u);
  size = 4;
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  // On failure the size includes the NUL (15 + 1), whereas on success above it does not.
  EXPECT_EQ(size, 16u);
}

TEST(SysInfo, DefaultVersionAndErrorTexts) {
  testkit::TempNet net;
  DWORD v = GetVersion();
  // The version is packed: major in the low byte, minor in the next, build number in the high
  // word.
  EXPECT_EQ(v & 0xFF, 3u);
  EXPECT_EQ((v >> 8) & 0xFF, 51u);
  EXPECT_EQ(v >> 16, 1057u);
  EXPECT_EQ(sysinfo::error_text(2), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(sysinfo::error_text(424242), "");
  SYSTEMTIME t;
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2020);
}

TEST(SysInfo, VersionSettingsAndSystemDirectory) {
  testkit::TempNet net;
  // A failed ASSERT inside the lambda leaves only the lambda, so the test itself carries on.
  auto set = [&](const char* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(registry::write_value(net.root(), settings::kKey, name, type, data), 0);
  };
  auto text = [](const std::string& s) { return std::vector<BYTE>(s.begin(), s.end() + 1); };
  // A version is valid only as two numbers with a dot between them: "4" lacks the minor part and
  // "3.51x" has a character left over.
  const struct {
    std::string version;
    DWORD platform;
    bool ok;
    DWORD major, minor;
  } cases[] = {{"4.0", 2, true, 4, 0}, {"3.50", 1, true, 3, 50}, {"3.1", 0, true, 3, 1},
               {"unknown", 2, false, 0, 0}, {"4", 2, false, 0, 0}, {"3.51x", 2, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    set("WindowsVersion", REG_SZ, text(c.version));
    set("WindowsPlatform", REG_DWORD, {static_cast<BYTE>(c.platform), 0, 0, 0});
    OSVERSIONINFOA info;
    // Cleared so that the ERROR_INVALID_DATA expected below must come from this round and not from
    // an earlier one.
    SetLastError(0);
    ASSERT_EQ(GetVersionExA(&info), c.ok ? TRUE : FALSE);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
      // With an unreadable setting GetVersion still answers, falling back to 3.51, which is 0x3303
      // in the low word.
      EXPECT_EQ(GetVersion() & 0xFFFF, 3u | (51u << 8));
      continue;
    }
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwPlatformId, c.platform);
  }
  char dir[300];
  UINT length = GetSystemDirectoryA(dir, sizeof dir);
  EXPECT_EQ(std::string(dir, length), (net.root() / "System32").string());
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir) / "drivers"));
  // A buffer of exactly `length` bytes has no room for the NUL, so the call returns the size it
  // needs.
  EXPECT_EQ(GetSystemDirectoryA(dir, length), length + 1);
  setenv("ZARVEL_MACHINE", "NOSUCHMACHINE", 1);
  EXPECT_EQ(GetSystemDirectoryA(dir, sizeof dir), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST(SysInfo, LocalAndSystemTimeFollowASetWallClockAndItsSteps) {
  std::tm eve{};
  eve.tm_year = 1995 - 1900, eve.tm_mon = 11, eve.tm_mday = 31, eve.tm_hour = 23, eve.tm_min = 59, eve.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  eve.tm_isdst = -1;
  // time_t holds whole seconds, so the fraction is added afterwards. The first reading is
  // 23:59:59.600; the 500 ms step takes the second to 00:00:00.100 on the next day.
  auto start = std::chrono::system_clock::from_time_t(std::mktime(&eve)) + std::chrono::milliseconds(600);
  clock::set_wall(start, std::chrono::milliseconds(500));
  SYSTEMTIME first, second;
  GetLocalTime(&first);
  GetLocalTime(&second);  // one step later: past midnight
  // The set clock is shared by the process and is dropped before the checks, so later tests read
  // real time again.
  clock::clear_wall();
  EXPECT_EQ(first.wYear, 1995);
  EXPECT_EQ(first.wMonth, 12);
  EXPECT_EQ(first.wDay, 31);
  EXPECT_EQ(first.wDayOfWeek, 0);  // a Sunday
  EXPECT_EQ(first.wHour * 3600 + first.wMinute * 60 + first.wSecond, 86399);
  EXPECT_GE(first.wMilliseconds, 600);
  EXPECT_EQ(second.wYear, 1996);
  EXPECT_EQ(second.wMonth, 1);
  EXPECT_EQ(second.wDay, 1);
  EXPECT_EQ(second.wHour + second.wMinute, 0);

  clock::set_wall(std::chrono::system_clock::from_time_t(0));
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  clock::clear_wall();
  EXPECT_EQ(utc.wYear, 1970);
  // Days count from Sunday as 0, and 1 January 1970 was a Thursday.
  EXPECT_EQ(utc.wDayOfWeek, 4);
  SYSTEMTIME real;
  GetSystemTime(&real);
  EXPECT_GE(real.wYear, 2020);
}

TEST(SysInfo, ProcessorsMemoryAndDrives) {
  testkit::TempNet net;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  MEMORYSTATUS m;
  GlobalMemoryStatus(&m);
  EXPECT_GT(m.dwTotalPhys, 0u);
  EXPECT_LE(m.dwAvailPhys, m.dwTotalPhys);
  EXPECT_GE(m.dwTotalPageFile, m.dwTotalPhys);
  EXPECT_LE(m.dwAvailVirtual, m.dwTotalVirtual);
  EXPECT_LE(m.dwMemoryLoad, 100u);
  EXPECT_EQ(GetLogicalDrives(), 0x4u) << "C: alone by default";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, settings::kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // One bit per drive starting with A: as bit 0, so 0x1C (4 + 8 + 16) is C:, D: and E:.
  DWORD drives = 0x1C;
  RegSetValueEx(key, "LogicalDrives", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&drives), 4);
  RegCloseKey(key);
  EXPECT_EQ(GetLogicalDrives(), 0x1Cu);
}

}  // namespace
