#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

struct Probe : KernelObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  void on_last_handle_closed() override { ++*closed; }
};

TEST(Handles, CloseRunsHookOnceForLastHandleAndKeepsLastError) {
  int closed = 0;
  HANDLE a = handle_insert(std::make_shared<Probe>(&closed));
  HANDLE b = handle_duplicate(a);
  ASSERT_NE(a, b);
  SetLastError(1234);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(CloseHandle(b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle_get<Probe>(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, LastErrorIsPerThread) {
  SetLastError(5);
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); SetLastError(7); }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(Names, ParsesPipeAndDeviceNames) {
  struct Case { const char* text; bool ok; const char* machine; bool pipe; const char* name; };
  const Case cases[] = {
      {R"(\\.\pipe\VLT_ZRV)", true, ".", true, "VLT_ZRV"},
      {R"(\\SRV1\Pipe\Vlt_Zrv)", true, "SRV1", true, "Vlt_Zrv"},
      {R"(\\.\TAVRIX)", true, ".", false, "TAVRIX"},
      {R"(\\.\pipe\)", false, "", false, ""},
      {R"(pipe\x)", false, "", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = names::parse_unc(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->machine, c.machine);
    EXPECT_EQ(parsed->is_pipe, c.pipe);
    EXPECT_EQ(parsed->name, c.name);
  }
  EXPECT_EQ(names::file_name_for("../x/Y", true), "%2e.%2fx%2fy");
}

TEST(Machine, ResolvesLocalAndRemoteNamesAndRefusesUnknown) {
  testkit::TempNet temp("ALPHA", {"SRV1"});
  const std::filesystem::path& net = temp.net();
  setenv("ZARVEL_MACHINE", "alpha", 1);  // the name is taken in upper case
  EXPECT_EQ(machine::local_name(), "ALPHA");
  EXPECT_TRUE(machine::is_local("."));
  EXPECT_TRUE(machine::is_local("\\\\Alpha"));
  EXPECT_EQ(*machine::root_of(nullptr), net / "ALPHA");
  EXPECT_EQ(*machine::root_of("\\\\srv1"), net / "SRV1");
  EXPECT_FALSE(machine::root_of("NOSUCH").has_value());
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(machine::root_of("..").has_value());
}

TEST(Clock, ScaleSpeedsTicksAndWaits) {
  clock::set_scale(1000);
  DWORD t0 = GetTickCount();
  auto real0 = std::chrono::steady_clock::now();
  Sleep(2000);  // 2 ms of real time
  auto real = std::chrono::steady_clock::now() - real0;
  EXPECT_LT(real, std::chrono::milliseconds(500));
  EXPECT_GE(GetTickCount() - t0, 2000u);
  clock::set_tick(0xFFFFFFF0u);
  Sleep(100);
  EXPECT_LT(GetTickCount(), 0x1000u);  // wrapped
  clock::set_scale(1);
}

}  // namespace
