// Tavrix.EVX inside the running service, with the service's own Notify and Shutdown: events are
// posted with request 1001, and the event log, the alerter, the speaker and the shutdown
// stand-in of the temporary machine are read back. The service runs without a desktop, so an
// accepted shutdown takes the beep path and ends in a recorded request.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/pipes.h"
#include "plat/shutdown.h"
#include "plat/testing/service_harness.h"

namespace {

using svctest::wait_for;

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";
constexpr const char* kGroupKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20";
// Ten times real time: the headless path (three beep rounds 2 s apart, then 15 s) takes about
// 2 s, and the 15-second guard 1.5 s.
constexpr const char* kClockScale = "10";

class K20InService : public ::testing::Test {
 protected:
  void SetUp() override {
    svctest::admit_own_group();
    machine_.add_plugin(TAVRIX_EVX, "Tavrix.EVX");
    // The probe below only logs, so that it leaves the other sinks alone.
    const DWORD log_only = 1;
    svctest::set_value(kGroupKey, "Chassis Door Warning", plat::REG_DWORD, &log_only, 4);
    ::setenv("ZARVEL_CLOCK_SCALE", kClockScale, 1);
    machine_.start_process({"process"});
    ::unsetenv("ZARVEL_CLOCK_SCALE");
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe(kPipe, 100); }));
    ASSERT_TRUE(first_.OpenPipe(kPipe));
    ASSERT_TRUE(second_.OpenPipe(kPipe));
    // Requests are served while the plug-ins are still being loaded: probe with a door-closed
    // event until the plug-in answers, and look only at what comes after it.
    ASSERT_TRUE(wait_for([&] {
      post(first_, 30, 0, 0);
      handled(first_);
      return !k20_entries().empty();
    }));
    after_record_ = k20_entries().back().record_number;
  }
  void TearDown() override {
    first_.Close();
    second_.Close();
  }

  // Request 1001 for driver type 8: the event reaches the plug-in on the connection's thread.
  static void post(ZrvObject& connection, DWORD id, DWORD asserted, std::int32_t value) {
    const std::uint32_t data[2] = {asserted, static_cast<std::uint32_t>(value)};
    EXPECT_EQ(connection.SendMessage(data, sizeof data, 1001, id << 16 | 8u, 0), 0u);
  }
  // The reply to a 1000 on the same connection comes once the posted event has been handled,
  // Shutdown included.
  static void handled(ZrvObject& connection) { EXPECT_EQ(svctest::transact(connection, 1000, 0).error, 0u); }

  std::vector<plat::eventlog::Record> k20_entries() const {
    std::vector<plat::eventlog::Record> out;
    for (auto& e : machine_.events())
      if (e.source == "K20" && e.record_number > after_record_) out.push_back(e);
    return out;
  }
  std::vector<plat::shutdown::Request> shutdowns() const { return plat::shutdown::read_requests(machine_.root()); }
  bool shutdown_beeps() const {
    for (const auto& s : plat::beeps::read_sounds(machine_.root()))
      if (!s.message_beep && s.frequency == 440) return true;
    return false;
  }

  svctest::Machine machine_;
  ZrvObject first_, second_;
  DWORD after_record_ = 0;
};

TEST_F(K20InService, AnAssertedFatalEventIsDeliveredAndPowersOff) {
  post(first_, 1, 1, 9100);
  handled(first_);
  auto entries = k20_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event_id, 0xC0000010u);
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"91.00"});
  ASSERT_FALSE(plat::alerter::read_alerts(machine_.root()).empty());
  auto requests = shutdowns();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, 12u);
  EXPECT_TRUE(machine_.has_event(0x40000020));
}

TEST_F(K20InService, AMaskedOffFatalEventDeliversNothingButStillPowersOff) {
  const DWORD nothing = 0;
  svctest::set_value(kGroupKey, "Fan Failure", plat::REG_DWORD, &nothing, 4);
  post(first_, 29, 1, 3);
  handled(first_);
  EXPECT_TRUE(k20_entries().empty());
  EXPECT_TRUE(plat::alerter::read_alerts(machine_.root()).empty());
  for (const auto& s : plat::beeps::read_sounds(machine_.root())) EXPECT_FALSE(s.message_beep);
  auto requests = shutdowns();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, 12u);
}

TEST_F(K20InService, ASecondFatalEventWithinTheGuardIsLoggedButDoesNotShutDownAgain) {
  // The first blocks its connection's thread in the countdown; the second arrives meanwhile.
  post(first_, 1, 1, 9100);
  ASSERT_TRUE(wait_for([&] { return !k20_entries().empty(); }));
  post(second_, 5, 1, 9200);
  handled(second_);
  handled(first_);
  std::vector<DWORD> ids;
  for (const auto& e : k20_entries()) ids.push_back(e.event_id);
  EXPECT_EQ(ids, (std::vector<DWORD>{0xC0000010, 0xC0000012}));
  EXPECT_EQ(shutdowns().size(), 1u);
}

TEST_F(K20InService, TheChassisDoorAndClearedConditionsNeverShutDown) {
  const struct {
    DWORD id, asserted, message;
    std::int32_t value;
    const char* text;
  } cases[] = {
      {30, 1, 0x8000000F, 3, "0.03"},       // door opened
      {1, 0, 0xC000002E, 8950, "89.50"},    // a fatal condition gone
      {29, 2, 0xC000003C, 1, "0.01"},       // asserted word other than 1: cleared
      {17, 0, 0xC0000036, -50, "-0.50"},    // the sign below one stays
  };
  for (const auto& c : cases) {
    post(first_, c.id, c.asserted, c.value);
    handled(first_);
    auto entries = k20_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().event_id, c.message) << c.id;
    EXPECT_EQ(entries.back().strings, std::vector<std::string>{c.text}) << c.id;
  }
  EXPECT_TRUE(shutdowns().empty());
  EXPECT_FALSE(shutdown_beeps());
}

}  // namespace
