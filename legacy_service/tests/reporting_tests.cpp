/*
 * Traces a hardware event from ReportHardwareEvent to its outlets (the local log, a second
 * machine's log, an alert and an SNMP trap) and checks how the logger behaves when posting or
 * starting fails. The fixture supplies a temporary two-machine network and a fast clock. Tests
 * that read a log start the logger, note the next record number, post, wait for logger_drained and
 * then read from that number, because entries are written by the logger's own thread and not by
 * the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_reporting.h"
#include "event_reporting_internal.h"
#include "legacy_test_support.h"
#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/scm.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "plat/thread_messages.h"
#include "plat/ui.h"
#include "service_start.h"
#include "vltmsg.h"

namespace fs = std::filesystem;
using namespace legacy;
using namespace legacy_test;

namespace {

// net_ is built in the initializer list, so the temporary machines are in place before the
// constructor body registers the event source.
class ReportingTest : public ::testing::Test {
 protected:
  ReportingTest() : net_("LOCAL", {"LOGHOST"}) {
    plat::eventlog::register_source(nullptr, kEventSource, VLTMSG_PATH);
    plat::clock::set_scale(100);
  }
  // The body runs before net_ is destroyed. Alert flags and clock scale are set through free
  // functions and outlive the fixture, so they are put back here for the next test.
  ~ReportingTest() override {
    SetAlertFlags(0, 0);
    plat::clock::set_scale(1);
  }
  std::vector<std::pair<DWORD, DWORD>> beeps() const {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (const auto& s : plat::beeps::read_sounds(net_.root())) out.emplace_back(s.frequency, s.duration);
    return out;
  }

  plat::testkit::TempNet net_;
};

// `unreachable` makes the logger use "NOWHERE", a name the fixture's network does not have;
// `reachable` uses "LOGHOST", which it does.
enum class Remote { off, reachable, unreachable };

// Runs 48 events: six logger settings (local on or off, three remote states) with eight events
// each (insert or none, alert, trap).
TEST_F(ReportingTest, DeliveryMatrix) {
  TrapRecorder traps;
  LoadMessageModuleFrom(VLTMSG_PATH);
  const fs::path local = net_.root(), loghost = net_.root("LOGHOST");
  for (int local_on : {0, 1}) {
    for (Remote remote : {Remote::off, Remote::reachable, Remote::unreachable}) {
      ASSERT_EQ(StartEventLogger(local_on, remote != Remote::off, remote == Remote::unreachable ? "NOWHERE" : "LOGHOST"),
                0u);
      for (int count : {0, 1}) {
        for (DWORD alert : {0u, 1u}) {
          for (DWORD trap : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "local " << local_on << " remote " << static_cast<int>(remote)
                                            << " count " << count << " alert " << alert << " trap " << trap);
            // `count` also selects the event: 1 is the temperature warning with the insert "45.2",
            // 0 the power switch error with no strings and a null array.
            DWORD id = count ? VLT_TEMPERATURE_HIGH : VLT_POWER_SWITCH_OFF;
            const char* strings[] = {"45.2"};
            // Logs, alerts and traps pile up over the 48 runs, so each run notes where they stand
            // and checks only the growth.
            DWORD first_local = next_record(local), first_remote = next_record(loghost);
            std::size_t alerts_before = plat::alerter::read_alerts(local).size();
            std::size_t traps_before = traps.records().size();
            SetAlertFlags(alert, trap);
            ASSERT_TRUE(traps.ready());
            ReportHardwareEvent(id, count, count ? strings : nullptr);
            ASSERT_TRUE(logger_drained());

            std::vector<DWORD> want_local, want_remote;
            // With local logging on and the remote host unreachable, the local log gets the event
            // and then VLT_NO_REMOTE_LOG. With local logging off that notice has nowhere to go,
            // and both lists stay empty.
            if (local_on) want_local.push_back(id);
            if (local_on && remote == Remote::unreachable) want_local.push_back(VLT_NO_REMOTE_LOG);
            if (remote == Remote::reachable) want_remote.push_back(id);
            auto got_local = entries(local, first_local), got_remote = entries(loghost, first_remote);
            EXPECT_EQ(ids(got_local), want_local);
            EXPECT_EQ(ids(got_remote), want_remote);
            for (const auto* got : {&got_local, &got_remote})
              for (const auto& r : *got) {
                // VLT_NO_REMOTE_LOG has a type and strings of its own, checked in the next loop.
                if (r.event_id != id) continue;
                EXPECT_EQ(r.event_type, count ? plat::EVENTLOG_WARNING_TYPE : plat::EVENTLOG_ERROR_TYPE);
                EXPECT_EQ(r.strings, count ? std::vector<std::string>{"45.2"} : std::vector<std::string>{});
                EXPECT_EQ(r.source, "Zarvel");
              }
            for (const auto& r : got_local)
              if (r.event_id == VLT_NO_REMOTE_LOG) {
                EXPECT_EQ(r.event_type, plat::EVENTLOG_ERROR_TYPE);
                EXPECT_TRUE(r.strings.empty());
              }

            auto alerts = plat::alerter::read_alerts(local);
            // `alert` is 0 or 1, so it doubles as the expected growth. The assertion must stop the
            // test on a mismatch, as back() below needs an element.
            ASSERT_EQ(alerts.size(), alerts_before + alert);
            if (alert) {
              EXPECT_EQ(alerts.back().service, "Zarvel");
              const std::string& text = alerts.back().strings.at(0);
              // The message module's text, inserts left as they stand.
              EXPECT_NE(text.find(count ? "The internal temperature is %1 C." : "The power switch has been turned off."),
                        std::string::npos)
                  << text;
            }
            auto records = traps.records();
            ASSERT_EQ(records.size(), traps_before + trap);
            if (trap) {
              const SnmpTrapMessage& m = records.back();
              EXPECT_EQ(std::vector<DWORD>({m.kind, m.subkind, m.status, m.value}), std::vector<DWORD>({1, 1, 0, id}));
            }
          }
        }
      }
    }
  }
}

TEST_F(ReportingTest, LoggerKeepsEachPostersOrderAndRetriesFailedPosts) {
  ASSERT_EQ(StartEventLogger(1, 0, nullptr), 0u);
  DWORD first = next_record(net_.root());
  // The poster number and the counter get eight bits each in the id, so neither constant may
  // exceed 256.
  constexpr int kPosters = 3, kEach = 40;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([p] {
      // Poster 2 with i = 39 posts 0x60000227; the check below takes 2 and 0x27 back out of it.
      for (int i = 0; i < kEach; ++i) PostLoggerEvent(0x60000000u | (p << 8) | i);
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(logger_drained());
  // Holds the next counter value due from each poster. Entries of different posters may
  // interleave, but within one poster a gap, repeat or swap fails.
  std::vector<int> next(kPosters, 0);
  auto got = ids(entries(net_.root(), first));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPosters * kEach));
  for (DWORD id : got) {
    int p = (id >> 8) & 0xFF;
    EXPECT_EQ(static_cast<int>(id & 0xFF), next[p]++) << "poster " << p;
  }

  // A post that fails (as before the logger has its queue) is tried again; a single attempt
  // gives its error back.
  plat::thread_messages::inject_post_failures(2, plat::ERROR_INVALID_THREAD_ID);
  first = next_record(net_.root());
  // Uses up the first of the two injected failures and logs nothing. PostLoggerEvent then meets
  // the second, tries again and succeeds, so the log gains one entry.
  EXPECT_EQ(PostLoggerEventOnce(VLT_NOT_A_SERVICE), plat::ERROR_INVALID_THREAD_ID);
  PostLoggerEvent(VLT_PROGRAM_STARTED);
  ASSERT_TRUE(logger_drained());
  EXPECT_EQ(ids(entries(net_.root(), first)), std::vector<DWORD>({VLT_PROGRAM_STARTED}));
}

TEST_F(ReportingTest, AlertsNeedTheModuleAndATextForTheId) {
  ASSERT_EQ(StartEventLogger(0, 0, nullptr), 0u);
  LoadMessageModuleFrom(VLTMSG_PATH);
  RaiseEventAlert(0xE0000099);  // no text for it
  EXPECT_TRUE(plat::alerter::read_alerts(net_.root()).empty());
  EXPECT_EQ(beeps(), (std::vector<std::pair<DWORD, DWORD>>{{440, 250}, {440, 250}}));

  // A failed load also drops the module loaded before it: the event below raises no alert although
  // the flag is on, and adds no beep to the three already there.
  LoadMessageModuleFrom(net_.root() / "vltmsg.dll");  // not there
  EXPECT_EQ(beeps().back(), (std::pair<DWORD, DWORD>{100, 100}));
  SetAlertFlags(1, 0);
  ReportHardwareEvent(VLT_POWER_SWITCH_OFF, 0, nullptr);
  EXPECT_TRUE(plat::alerter::read_alerts(net_.root()).empty());
  EXPECT_EQ(beeps().size(), 3u);
}

TEST_F(ReportingTest, LoggerThatCannotStartSaysSo) {
  // Each injection covers one failure. The first start fails at the message registration; the
  // second gets past that and fails at the thread, which gives two different message boxes.
  plat::thread_messages::inject_register_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(StartEventLogger(1, 0, nullptr), plat::ERROR_NOT_ENOUGH_MEMORY);
  plat::threads::inject_creation_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(StartEventLogger(1, 0, nullptr), plat::ERROR_NOT_ENOUGH_MEMORY);
  std::vector<std::string> texts;
  for (const auto& r : plat::ui::read_spool(net_.root())) {
    EXPECT_EQ(r.box.caption, "Veltro Zarvel");
    texts.push_back(r.box.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"RegisterWindowMessage Failed", "Cannot start Event Logger Thread"}));
}

TEST_F(ReportingTest, AStatusThatCannotBeSetIsPosted) {
  ASSERT_EQ(StartEventLogger(1, 0, nullptr), 0u);
  DWORD first = next_record(net_.root());
  // Outside the service manager there is no status to set.
  LegacyReportStatus(plat::SERVICE_RUNNING, 0, 0);
  ASSERT_TRUE(logger_drained());
  EXPECT_EQ(ids(entries(net_.root(), first)), std::vector<DWORD>{VLT_NO_SERVICE_STATUS});
}

}  // namespace
