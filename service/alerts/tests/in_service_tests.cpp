// Alert delivery inside the running service: a fixture event plug-in calls the service's own
// Notify for each request 1001, and the four sinks are read from the machine.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/pipes.h"
#include "plat/privilege.h"
#include "plat/shutdown.h"
#include "plat/testing/service_harness.h"
#include "trap_peer.h"
#include "zrv/alerts.h"

namespace {

using alerts_test::TrapPeer;
using svctest::wait_for;

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";
constexpr const char* kTrapPipe = "\\\\.\\pipe\\VltSnmp";
constexpr const char* kGroupKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20";

class InServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svctest::admit_own_group();
    machine_.add_plugin(FIXTURE_HWX, "a.HWX", "mask=8\n");
    machine_.add_plugin(ALERT_FIXTURE, "n.EVX");
    plat::GetTickCount();  // this process keeps its own clock
    if (const char* scale = service_clock_scale()) ::setenv("ZARVEL_CLOCK_SCALE", scale, 1);
    machine_.start_process({"process"});
    ::unsetenv("ZARVEL_CLOCK_SCALE");
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe(kPipe, 100); }));
    ASSERT_TRUE(client_.OpenPipe(kPipe));
    peer_ = std::make_unique<TrapPeer>();
    // The plug-ins load while the service already takes requests: probe until an event reaches
    // the fixture (a logged entry of its own).
    set_mask("Probe", 1);
    ASSERT_TRUE(wait_for([&] { return deliver("Probe") == 1; }, 10000));
  }
  virtual const char* service_clock_scale() const { return nullptr; }
  void TearDown() override {
    client_.Close();
    peer_.reset();
  }

  // Sends one event to the plug-in (request 1001 for driver type 8) and returns the mask of the
  // sinks it reached; the reply to the 1000 that follows means the event has been handled.
  unsigned deliver(const std::string& event, DWORD trap = 55) {
    std::string data = "K20|" + event + "|80000003|" + std::to_string(trap) + "|71|-|own";
    // The trap stand-in takes one client at a time and the service's trap open does not wait for
    // a busy pipe: the event goes out once the stand-in listens again after the last trap.
    EXPECT_TRUE(wait_for([] { return plat::WaitNamedPipe(kTrapPipe, 100) != FALSE; }));
    auto before = counts();
    EXPECT_EQ(client_.SendMessage(data.data(), static_cast<DWORD>(data.size()), 1001, 8u, 0), 0u);
    EXPECT_EQ(svctest::transact(client_, 1000, 0).error, 0u);
    auto after = counts();
    unsigned mask = 0;
    for (int k = 0; k < 4; ++k)
      if (after[k] > before[k]) mask |= 1u << k;
    return mask;
  }
  std::vector<std::size_t> counts() {
    std::size_t fixture_entries = 0;
    for (const auto& e : machine_.events()) fixture_entries += e.source == "AlertFixture";
    return {fixture_entries, plat::alerter::read_alerts(machine_.root()).size(), peer_->messages().size(),
            plat::beeps::read_sounds(machine_.root()).size()};
  }
  void set_mask(const char* event, std::optional<DWORD> mask, const char* text = nullptr) {
    if (mask) svctest::set_value(kGroupKey, event, plat::REG_DWORD, &*mask, 4);
    if (text) svctest::set_value(kGroupKey, event, plat::REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
  }

  svctest::Machine machine_;
  ZrvObject client_;
  std::unique_ptr<TrapPeer> peer_;
};

TEST_F(InServiceTest, TheMaskTableOnAllFourSinks) {
  struct Case {
    const char* event;
    std::optional<DWORD> mask;
    const char* text;  // a string value instead of a number
    DWORD trap;
    unsigned delivered;
  };
  const std::vector<Case> cases = {
      {"Missing", std::nullopt, nullptr, 55, 15}, {"None", 0, nullptr, 55, 0},  {"Log", 1, nullptr, 55, 1},
      {"Alert", 2, nullptr, 55, 2},               {"Trap", 4, nullptr, 55, 4},  {"TrapZero", 4, nullptr, 0, 0},
      {"Beep", 8, nullptr, 55, 8},                {"Text", std::nullopt, "0", 55, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    set_mask(c.event, c.mask, c.text);
    EXPECT_EQ(deliver(c.event, c.trap), c.delivered);
    EXPECT_EQ(plat::registry::read_dword(machine_.root(), kGroupKey, c.event), c.mask.value_or(15));
  }
  auto traps = peer_->messages();
  ASSERT_FALSE(traps.empty());
  EXPECT_EQ(std::vector<DWORD>(traps.back().block, traps.back().block + 3), (std::vector<DWORD>{6, 55, 0}));
  EXPECT_EQ(plat::alerter::read_alerts(machine_.root()).back().strings.at(0),
            "\nTemperature 71 is above its warning threshold.\r\n\n");
}

TEST_F(InServiceTest, AChangedMaskAppliesToTheNextEventAndAnExceptionIsReported) {
  set_mask("Changing", 0);
  EXPECT_EQ(deliver("Changing"), 0u);
  set_mask("Changing", 10);
  EXPECT_EQ(deliver("Changing"), 10u);

  EXPECT_EQ(deliver("-"), 0u);  // no event name: Notify fails inside the service
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : machine_.events())
      if (e.source == "Zarvel" && e.event_id == 0xC0000049) return true;
    return false;
  }, 2000));
}

// Whether an account like this test's (the service runs as the same) can enable the privilege.
bool shutdown_privilege_holdable() {
  HANDLE token = nullptr;
  if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  plat::TOKEN_PRIVILEGES p;
  p.PrivilegeCount = 1;
  p.Privileges[0].Attributes = plat::SE_PRIVILEGE_ENABLED;
  bool held = plat::LookupPrivilegeValue(nullptr, plat::SE_SHUTDOWN_NAME, &p.Privileges[0].Luid) &&
              plat::AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr) &&
              plat::privilege::is_enabled(plat::SE_SHUTDOWN_NAME);
  plat::CloseHandle(token);
  return held;
}

// The service runs its clock 100 times faster, so its beeps and waits take milliseconds.
class InServiceShutdownTest : public InServiceTest {
 protected:
  const char* service_clock_scale() const override { return "100"; }
};

TEST_F(InServiceShutdownTest, WithoutADesktopTheServiceBeepsWaitsAndRequestsTheShutdown) {
  if (!shutdown_privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  std::string data = "shutdown|1|12|Thermal 1 is past its fatal threshold.";
  ASSERT_EQ(client_.SendMessage(data.data(), static_cast<DWORD>(data.size()), 1001, 8u, 0), 0u);
  EXPECT_EQ(svctest::transact(client_, 1000, 0).error, 0u);  // answered once Shutdown has returned

  std::vector<DWORD> tones;
  for (const auto& s : plat::beeps::read_sounds(machine_.root())) tones.push_back(s.frequency);
  EXPECT_EQ(tones, (std::vector<DWORD>{440, 880, 440, 440, 880, 440, 440, 880, 440}));
  std::vector<DWORD> service_events;
  for (const auto& e : machine_.events())
    if (e.source == "Zarvel" && (e.event_id == 0x40000020 || e.event_id == 0x4000001D)) service_events.push_back(e.event_id);
  EXPECT_EQ(service_events, (std::vector<DWORD>{0x40000020, 0x4000001D}));
  auto requests = plat::shutdown::read_requests(machine_.root());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, 12u);
}

}  // namespace
