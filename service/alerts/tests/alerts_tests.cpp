/*
 * Checks alert delivery from the plug-in's side: a fixture plug-in, loaded into this program,
 * calls Notify, and the tests read what reached the event log, the alerter, the beeper and the
 * trap agent. Each test gets its own temporary machine, while the plug-in stays loaded for the
 * whole suite and is initialised again for each machine. deliver compares the sinks before and
 * after one request, so a test sees just what that request added. The tests of text, alert and
 * trap also call the exported routines directly. Traps need a TrapPeer, which a test creates
 * itself.
 */
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "trap_peer.h"
#include "zrv/alerts.h"
#include "zrv/common.h"

namespace fs = std::filesystem;
using alerts_test::TrapPeer;

// The service program defines its event source; here the tests do.
extern "C" {
// SetUp opens it on the test's machine and TearDown closes it, so it is valid only while a test
// runs.
HANDLE ghZrvEventSource = nullptr;
}

namespace {

constexpr DWORD kTemperatureWarning = 0x80000003;  // "paused" in the service's table
constexpr DWORD kInserts = 0xC0000010;
constexpr const char* kGroup = "K20";

using ProcessEvent = int (*)(DWORD, const void*, DWORD);
using Init = DWORD (*)();

// What one Notify left on the four sinks.
struct Delivered {
  std::vector<plat::eventlog::Record> entries;
  std::vector<plat::alerter::Alert> alerts;
  std::vector<alerts_test::TrapMessage> traps;
  std::vector<plat::beeps::Sound> beeps;
  // Uses the same bits as the configured mask, so the two can be compared directly. It tells
  // whether a sink was reached, not how often: two entries still give 1.
  unsigned mask() const {
    return (entries.empty() ? 0 : 1) | (alerts.empty() ? 0 : 2) | (traps.empty() ? 0 : 4) | (beeps.empty() ? 0 : 8);
  }
};

class AlertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loaded once: the plug-in binds Notify from this program, as it does from the service.
    void* plugin = dlopen(ALERT_FIXTURE, RTLD_NOW);
    ASSERT_NE(plugin, nullptr) << dlerror();
    process_ = reinterpret_cast<ProcessEvent>(dlsym(plugin, "EvtProcessEvent"));
    init_ = reinterpret_cast<Init>(dlsym(plugin, "EvtInit"));
    module_ = static_cast<HMODULE>(plugin);
  }

  // The machine has to exist first, because the settings, the event source and the plug-in's
  // initialisation all refer to it.
  void SetUp() override {
    net_.emplace("ALERTBOX");
    root_ = net_->root();
    // The test's own group administers the machine, whoever runs it.
    if (const group* g = ::getgrgid(::getegid())) setting_sz("AdminGroup", g->gr_name);
    ghZrvEventSource = plat::RegisterEventSource(nullptr, "Zarvel");
    ASSERT_EQ(init_(), 8u);  // the fixture's source now writes to this machine
  }

  // Undoes SetUp in reverse: the agent, the keys and the event source are released before the
  // machine they belong to.
  void TearDown() override {
    peer_.reset();  // while its machine still exists
    keys_.clear();
    plat::DeregisterEventSource(ghZrvEventSource);
    ghZrvEventSource = nullptr;
    net_.reset();
  }

  void setting_sz(const char* name, const std::string& text) {
    std::vector<BYTE> data(text.begin(), text.end());
    // A REG_SZ value is stored with its terminating NUL, which the iterators of a std::string
    // leave out.
    data.push_back(0);
    ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, name, plat::REG_SZ, data), 0);
  }

  // Creates the key when it is missing. The handle belongs to keys_ and stays open until TearDown,
  // so callers must not close it.
  HKEY group_key(const char* group = kGroup) {
    HKEY key = nullptr;
    std::string path = std::string(zrv::alerts::kConfigurationKey) + "\\" + group;
    EXPECT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, path.c_str(), &key), 0);
    keys_.emplace_back(key, &plat::RegCloseKey);
    return key;
  }
  void set_mask(const char* event, DWORD mask) { ASSERT_EQ(RegSet(group_key(), event, mask), 0); }
  // The value as stored: its type and, for a DWORD, its number.
  std::pair<DWORD, DWORD> stored(const char* event, const char* group = kGroup) {
    DWORD type = 0, value = 0, size = sizeof value;
    // Wider than a DWORD so that a string value can be read too and shows up by its type. A
    // missing value gives {0, 0}.
    BYTE buffer[64];
    size = sizeof buffer;
    if (plat::RegQueryValueEx(group_key(group), event, nullptr, &type, buffer, &size) != 0) return {0, 0};
    if (type == plat::REG_DWORD) std::memcpy(&value, buffer, sizeof value);
    return {type, value};
  }

  // Delivers one event through the plug-in and collects what reached each sink.
  Delivered deliver(const std::string& request, int* result = nullptr) {
    // The sinks are only appended to, so whatever lies beyond the earlier count came from this
    // request. With an answering agent the trap is already listed when the plug-in returns,
    // because the agent stores a message before it answers.
    auto before = now();
    int r = process_(0, request.data(), static_cast<DWORD>(request.size()));
    if (result) *result = r;
    auto after = now();
    Delivered d;
    d.entries.assign(after.entries.begin() + static_cast<long>(before.entries.size()), after.entries.end());
    d.alerts.assign(after.alerts.begin() + static_cast<long>(before.alerts.size()), after.alerts.end());
    d.beeps.assign(after.beeps.begin() + static_cast<long>(before.beeps.size()), after.beeps.end());
    d.traps.assign(after.traps.begin() + static_cast<long>(before.traps.size()), after.traps.end());
    return d;
  }
  Delivered now() {
    Delivered d;
    plat::eventlog::read_records(root_, 0, &d.entries);
    d.alerts = plat::alerter::read_alerts(root_);
    d.beeps = plat::beeps::read_sounds(root_);
    // Without an agent the trap list stays empty, so a trap that was tried and failed does not
    // show in the mask.
    if (peer_) d.traps = peer_->messages();
    return d;
  }
  static std::string request(const std::string& event, DWORD trap = 55, const std::string& s1 = "71",
                             const std::string& s2 = "-", const std::string& module = "own",
                             const std::string& group = kGroup) {
    // The id travels in hexadecimal: the event LogOnly with the defaults gives
    // "K20|LogOnly|80000003|55|71|-|own". A "-" stands for an absent name or insert.
    char id[16];
    std::snprintf(id, sizeof id, "%X", event == "Inserts" ? kInserts : kTemperatureWarning);
    return group + "|" + event + "|" + id + "|" + std::to_string(trap) + "|" + s1 + "|" + s2 + "|" + module;
  }

  static inline ProcessEvent process_ = nullptr;
  static inline Init init_ = nullptr;
  static inline HMODULE module_ = nullptr;
  std::optional<plat::testkit::TempNet> net_;
  fs::path root_;
  std::unique_ptr<TrapPeer> peer_;
  std::vector<std::unique_ptr<HKEY__, LONG (*)(HKEY)>> keys_;
};

// Runs each bit alone, none and all of them. Missing has no value and must reach all four sinks,
// while NoTrapNumber sets the trap bit with trap number 0 and must reach none.
TEST_F(AlertsTest, TheMaskChoosesTheDeliveries) {
  peer_ = std::make_unique<TrapPeer>();
  struct Case {
    const char* event;
    std::optional<DWORD> mask;  // nullopt: no value
    DWORD trap;
    unsigned delivered;
  };
  const std::vector<Case> cases = {
      {"Missing", std::nullopt, 55, 15}, {"None", 0, 55, 0},   {"LogOnly", 1, 55, 1},  {"AlertOnly", 2, 55, 2},
      {"TrapOnly", 4, 55, 4},            {"NoTrapNumber", 4, 0, 0}, {"BeepOnly", 8, 55, 8}, {"All", 15, 55, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    if (c.mask) set_mask(c.event, *c.mask);
    int result = 0;
    Delivered d = deliver(request(c.event, c.trap), &result);
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(d.mask(), c.delivered);
    // Delivery leaves an existing mask as it was and writes 15 only where no value existed.
    EXPECT_EQ(stored(c.event), std::make_pair(plat::REG_DWORD, c.mask.value_or(15)));
    if (!d.entries.empty()) {
      EXPECT_EQ(d.entries[0].source, "AlertFixture");
      EXPECT_EQ(d.entries[0].event_id, kTemperatureWarning);
      EXPECT_EQ(d.entries[0].event_type, plat::EVENTLOG_WARNING_TYPE);
    }
    if (!d.alerts.empty()) {
      // The message itself ends in "\r\n"; the first and last "\n" are those RaiseAdminAlert adds.
      EXPECT_EQ(d.alerts[0].strings.at(0), "\nTemperature 71 is above its warning threshold.\r\n\n");
    }
    if (!d.traps.empty()) {
      const auto& t = d.traps[0];
      EXPECT_EQ(std::vector<DWORD>(t.header, t.header + 4), (std::vector<DWORD>{2, 3, 0, 0}));
      EXPECT_EQ(std::vector<DWORD>(t.block, t.block + 3), (std::vector<DWORD>{6, 55, 0}));
    }
    if (!d.beeps.empty()) {
      EXPECT_TRUE(d.beeps[0].message_beep);
      EXPECT_EQ(d.beeps[0].type, plat::MB_ICONASTERISK);
    }
  }
}

// The string "0" would switch everything off if it were read as a number. Its type decides
// instead, so all four deliveries happen and a REG_DWORD of 15 takes its place.
TEST_F(AlertsTest, AStringValueIsReplacedAndAKeyThatCannotBeMadeEnablesEverything) {
  peer_ = std::make_unique<TrapPeer>();
  ASSERT_EQ(RegSet(group_key(), "Stringy", "0"), 0);
  EXPECT_EQ(deliver(request("Stringy")).mask(), 15u);
  EXPECT_EQ(stored("Stringy"), std::make_pair(plat::REG_DWORD, DWORD{15}));

  const std::string blocked = std::string(zrv::alerts::kConfigurationKey) + "\\Blocked";
  std::vector<BYTE> list(blocked.begin(), blocked.end());
  // One NUL ends the string and the second ends the REG_MULTI_SZ list.
  list.insert(list.end(), {0, 0});
  ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, "FailCreateKeys", plat::REG_MULTI_SZ, list), 0);
  EXPECT_EQ(deliver(request("Event", 55, "71", "-", "own", "Blocked")).mask(), 15u);
  HKEY key = nullptr;
  EXPECT_NE(plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, blocked.c_str(), &key), 0) << "nothing was written";
}

// The same event runs under three masks in one process, which would fail if a mask were
// remembered. The last one, 9, is the log entry (1) and the beep (8).
TEST_F(AlertsTest, AChangedMaskAppliesToTheNextEvent) {
  set_mask("Changing", 0);
  EXPECT_EQ(deliver(request("Changing")).mask(), 0u);
  set_mask("Changing", 2);
  EXPECT_EQ(deliver(request("Changing")).mask(), 2u);
  set_mask("Changing", 9);
  EXPECT_EQ(deliver(request("Changing")).mask(), 9u);
}

TEST_F(AlertsTest, InsertsReachTheEntryAndTheAlert) {
  // 3 is the log entry (1) and the alert (2), the two sinks that carry inserts.
  set_mask("Inserts", 3);
  struct Case {
    const char *s1, *s2;
    std::vector<std::string> strings;
    const char* alert;
  };
  const std::vector<Case> cases = {
      {"one", "-", {"one"}, "\nFirst [one] second [].\r\n\n"},
      {"one", "two", {"one", "two"}, "\nFirst [one] second [two].\r\n\n"},
      {"-", "two", {}, "\nFirst [] second [].\r\n\n"},  // the second insert counts only with the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s1) + "/" + c.s2);
    Delivered d = deliver(request("Inserts", 0, c.s1, c.s2));
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].strings, c.strings);
    ASSERT_EQ(d.alerts.size(), 1u);
    EXPECT_EQ(d.alerts[0].strings.at(0), c.alert);
  }
}

TEST_F(AlertsTest, GetMessageTextTable) {
  char out[64];
  // Filling the buffer with 'x' first makes a call that wrote nothing distinguishable from one
  // that stored an empty string.
  auto fill = [&] { std::memset(out, 'x', sizeof out); };

  fill();
  EXPECT_FALSE(GetMessageText(kTemperatureWarning, module_, "71", nullptr, nullptr, 64));
  for (int size : {0, -1}) {
    fill();
    EXPECT_FALSE(GetMessageText(kTemperatureWarning, module_, "71", nullptr, out, size));
    EXPECT_EQ(out[0], 'x') << "nothing is written for size " << size;
  }
  fill();
  // Room for the NUL alone still succeeds, because the text exists and was merely cut to nothing.
  // The unknown id further down leaves the same empty string but returns FALSE.
  EXPECT_TRUE(GetMessageText(kTemperatureWarning, module_, "71", nullptr, out, 1));
  EXPECT_STREQ(out, "");
  fill();
  // 12 bytes hold the 11 letters of the first word and the NUL.
  EXPECT_TRUE(GetMessageText(kTemperatureWarning, module_, "71", nullptr, out, 12));
  EXPECT_STREQ(out, "Temperature");
  fill();
  EXPECT_FALSE(GetMessageText(0xC0000077, module_, nullptr, nullptr, out, 64));
  EXPECT_STREQ(out, "");
  // Without a module the service's own table answers, where the same id has another text.
  EXPECT_TRUE(GetMessageText(kTemperatureWarning, nullptr, nullptr, nullptr, out, 64));
  EXPECT_STREQ(out, "The Veltro Zarvel Service has been paused.\r\n");
  // The same choice of table, this time through the plug-in and Notify; only the alert bit is set.
  set_mask("Own", 2);
  Delivered d = deliver(request("Own", 0, "-", "-", "service"));
  ASSERT_EQ(d.alerts.size(), 1u);
  EXPECT_EQ(d.alerts[0].strings.at(0), "\nThe Veltro Zarvel Service has been paused.\r\n\n");
}

// The lengths lie on both sides of the limit. The closing 'z' shows where the cut falls: it
// survives at 146 and 147 and is gone at 148 and 200.
TEST_F(AlertsTest, LongAlertTextsAreCutTo147Characters) {
  for (std::size_t length : {146u, 147u, 148u, 200u}) {
    SCOPED_TRACE(length);
    std::string text(length, 'a');
    text.back() = 'z';
    EXPECT_EQ(RaiseAdminAlert(text.c_str()), 0u);
    auto alerts = plat::alerter::read_alerts(root_);
    ASSERT_FALSE(alerts.empty());
    const auto& a = alerts.back();
    EXPECT_EQ(a.alert_class, "ADMIN");
    EXPECT_EQ(a.service, "Zarvel");
    EXPECT_EQ(a.error_code, 3045u);
    ASSERT_EQ(a.strings.size(), 1u);
    EXPECT_EQ(a.strings[0], "\n" + text.substr(0, 147) + "\n");
  }
  // The text travels as UTF-16 and arrives as the same characters.
  EXPECT_EQ(RaiseAdminAlert("71 \xC2\xB0" "C"), 0u);
  // The literal is split because C is a hexadecimal digit: written together, the escape would take
  // it in as part of the number.
  EXPECT_EQ(plat::alerter::read_alerts(root_).back().strings.at(0), "\n71 \xC2\xB0" "C\n");
}

// Covers the ways a trap can fail, no agent, an agent that hangs up and announced records without
// data, next to one complete exchange. The agents live in separate blocks so that one is gone
// before the next opens the same pipe name.
TEST_F(AlertsTest, TrapsNeedAnAgentThatAnswers) {
  std::vector<BYTE> records(2 * zrv::alerts::kTrapRecordSize);
  // The pattern makes the two records differ: record 0 starts with 0, record 1 with 2004 * 7
  // modulo 256 = 204. A wrong offset in the sender would therefore show.
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<BYTE>(i * 7);
  EXPECT_FALSE(SendSnmpTrap(".", 6, 24, 0, nullptr)) << "no agent";
  {
    TrapPeer agent;
    EXPECT_TRUE(SendSnmpTrap(".", 6, 24, 2, records.data()));
    auto got = agent.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::vector<DWORD>(got[0].block, got[0].block + 3), (std::vector<DWORD>{6, 24, 2}));
    ASSERT_EQ(got[0].records.size(), 2u);
    EXPECT_TRUE(std::equal(got[0].records[1].begin(), got[0].records[1].end(),
                           records.begin() + zrv::alerts::kTrapRecordSize));
  }
  {
    // The header is taken but no answer ever comes, so the send as a whole must fail.
    TrapPeer agent(TrapPeer::Mode::kCloseAfterHeader);
    EXPECT_FALSE(SendSnmpTrap(".", 6, 24, 0, nullptr));
  }
  EXPECT_FALSE(SendSnmpTrap(".", 6, 24, 1, nullptr)) << "records announced but missing";
}

// An agent that takes the trap and never answers costs the trap, not the caller's thread.
TEST_F(AlertsTest, ASilentAgentCostsTheTrapNotTheThread) {
  plat::clock::set_scale(20);  // the answer's 3 s bound in 150 ms
  TrapPeer agent(TrapPeer::Mode::kSilent);
  // Runs on another thread so that a send that never returns shows as a timeout here instead of
  // blocking the wait below.
  auto sent = std::async(std::launch::async, [] { return SendSnmpTrap(".", 6, 24, 0, nullptr); });
  bool returned = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Restored before the assertion, which leaves the test on failure and would otherwise pass the
  // fast clock on to later tests.
  plat::clock::set_scale(1);
  ASSERT_TRUE(returned) << "still waiting for the answer";
  EXPECT_FALSE(sent.get());
  // The agent did receive the trap; the FALSE above stands for the missing answer alone.
  EXPECT_EQ(agent.messages().size(), 1u);
}

// A thread ended while Notify waits (for the agent's answer) ends: Notify reports no fault.
TEST_F(AlertsTest, AThreadEndedInsideNotifyEnds) {
  // With only the trap bit set, the wait for the agent is the one place where this Notify lingers.
  set_mask("TrapOnly", 4);
  TrapPeer agent(TrapPeer::Mode::kSilent);
  auto notify = [](void*) -> DWORD {
    Notify(kGroup, "TrapOnly", ghZrvEventSource, kTemperatureWarning, 55, nullptr, "71", nullptr);
    // An exit code of 5 would mean that Notify came back; 77 shows that the thread ended inside
    // it.
    return 5;
  };
  HANDLE thread = plat::CreateThread(nullptr, 0, notify, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The silent agent stores the message once it has read all of it, so a listed message means the
  // sender has nothing left but the wait for its answer.
  while (agent.messages().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(agent.messages().size(), 1u);
  ASSERT_TRUE(plat::TerminateThread(thread, 77));
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10000), plat::WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 77u);
  plat::CloseHandle(thread);
  // This is the event Notify's exception handler writes. Ending a thread must not pass through
  // there as if it were a fault.
  for (const auto& entry : now().entries) EXPECT_NE(entry.event_id, 0xC0000049u);
}

// Without an event name IsAlertEnabled throws on the first query, before any delivery. The one
// entry is therefore the report, and it carries the service's source although the plug-in passes
// its own.
TEST_F(AlertsTest, AnExceptionInNotifyIsReportedThroughTheServiceSource) {
  int result = TRUE;
  Delivered d = deliver(request("-"), &result);  // no event name: no configuration to read
  EXPECT_EQ(result, FALSE);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].source, "Zarvel");
  EXPECT_EQ(d.entries[0].event_id, 0xC0000049u);
  EXPECT_EQ(d.mask(), 1u);
}

}  // namespace
