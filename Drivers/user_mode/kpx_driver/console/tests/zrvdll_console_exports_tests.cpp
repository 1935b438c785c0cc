// The console API as ZrvDLL exports it: every name is there, and calls reach the library's code.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "KpxConsole.h"

namespace {

// The lookup goes by plain, unmangled name, so a function that loses its C linkage fails here even
// if C++ callers still link.
TEST(ZrvDllConsoleExports, EveryNameIsExportedAndAnswers) {
  const char* names[] = {
      "MapKpxErrorToText",        "KpxConsoleConnect",          "KpxConsoleGetAlert",
      "KpxConsoleGetKpxState",    "KpxConsoleGetSystemState",   "KpxConsoleGetTemperatureAlerts",
      "KpxConsoleGetTemperatures", "KpxConsoleGetVoltageAlerts", "KpxConsoleGetVoltages",
      "KpxConsoleLogin",          "KpxConsolePowerdownServer",  "KpxConsolePowerupServer",
      "KpxConsoleRebootServer",   "KpxConsoleRebootKpx",        "KpxConsoleResetServer",
      "KpxConsoleResetKpx",       "KpxConsoleSetAutoAnswer",    "KpxConsoleSetConsole",
      "KpxConsoleSetPager",       "KpxConsoleSetTemperatureAlerts", "KpxConsoleSetVoltageAlerts",
      "KpxConsoleUpdateKpxSoftware", "KpxGetLastError",          "KpxTerminateConnection",
      "KpxWaitForConnection",
  };
  for (const char* name : names) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  EXPECT_STREQ(MapKpxErrorToText(0xB006), "Timed out waiting for a message from BVX");
  // A null handle is answered with an error code as the return value.
  EXPECT_EQ(KpxGetLastError(nullptr), static_cast<DWORD>(KPX_ERROR_INVALID_PARAMETER));
  KpxConsoleHandle h = nullptr;
  // A failed connect returns its error directly and leaves the caller's handle null, so there is
  // nothing to terminate afterwards.
  EXPECT_EQ(KpxConsoleConnect(&h, 1, nullptr, nullptr, "u", "p", 0), static_cast<DWORD>(KPX_ERROR_CONNECTING));
  EXPECT_EQ(h, nullptr);
  // What the library keeps to itself stays inside.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN14LocalTransport7ConnectEPKcS1_"), nullptr);
}

}  // namespace
