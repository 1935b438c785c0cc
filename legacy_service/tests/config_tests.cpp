/*
 * Checks how the start-up configuration is resolved between a local and a remote machine, and how
 * single registry values are read and written. Each test runs on a temporary net with a LOCAL and
 * a REMOTE machine. The helpers write straight into a machine's registry, the configuration
 * classes then work on it, and their results are compared with the registry and the recorded
 * beeps.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"

namespace fs = std::filesystem;
using namespace legacy;

namespace {

void put_dword(const fs::path& root, const char* name, DWORD value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&value);
  ASSERT_EQ(plat::registry::write_value(root, kConfigKeyPath, name, plat::REG_DWORD, {b, b + 4}), 0);
}
void put_bytes(const fs::path& root, const char* name, DWORD type, const std::string& bytes) {
  ASSERT_EQ(plat::registry::write_value(root, kConfigKeyPath, name, type, {bytes.begin(), bytes.end()}), 0);
}
void put_text(const fs::path& root, const char* name, const std::string& text) {
  // The stored text includes its NUL, so "x" takes two bytes; texts that must lack one go through
  // put_bytes.
  put_bytes(root, name, plat::REG_SZ, text + std::string(1, '\0'));
}
std::optional<DWORD> dword_of(const fs::path& root, const char* name) {
  return plat::registry::read_dword(root, kConfigKeyPath, name);
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    fresh_net();
    plat::clock::set_scale(1000);
  }
  // The scale outlives the fixture, so it goes back to 1 for the tests that follow.
  ~ConfigTest() override { plat::clock::set_scale(1); }
  void fresh_net() {
    net_.reset();
    net_.emplace("LOCAL", std::initializer_list<std::string>{"REMOTE"});
  }
  const fs::path& local() const { return net_->root(); }
  fs::path remote() const { return net_->root("REMOTE"); }

  // The local machine's configuration and the remote configuration machine's, each with its
  // own flags so that the test sees whose were taken.
  void seed(DWORD remote_enable, const char* remote_name, bool local_runs, bool remote_runs) {
    fs::path local = this->local(), remote = this->remote();
    // Leaving out RunCount still creates the key, because the other values are written; such a
    // case has a missing value, not a missing key.
    if (local_runs) put_dword(local, "RunCount", 5);
    put_dword(local, "RemoteConfigEnable", remote_enable);
    put_text(local, "RemoteConfigComputerName", remote_name);
    put_dword(local, "BeepEnable", 1);
    put_dword(local, "NetAlertEnable", 0);
    put_dword(local, "SnmpTrapEnable", 1);
    put_dword(local, "LocalLogEnable", 0);
    put_dword(local, "RemoteLogEnable", 0);
    put_text(local, "RemoteLogComputerName", "LOCALLOG");
    if (remote_runs) put_dword(remote, "RunCount", 9);
    put_dword(remote, "BeepEnable", 0);
    put_dword(remote, "NetAlertEnable", 1);
    put_dword(remote, "SnmpTrapEnable", 0);
    put_dword(remote, "LocalLogEnable", 1);
    put_dword(remote, "RemoteLogEnable", 1);
    put_text(remote, "RemoteLogComputerName", "REMOTELOG");
  }
  std::vector<DWORD> beeps() const {
    std::vector<DWORD> out;
    // Packs a sound into one number: 440 Hz for 2000 ms gives 440 * 10000 + 2000 = 4402000.
    // Durations must stay below 10000 to remain distinct from the frequency.
    for (const auto& s : plat::beeps::read_sounds(local())) out.push_back(s.frequency * 10000 + s.duration);
    return out;
  }

  std::optional<plat::testkit::TempNet> net_;
};

struct ResolveCase {
  const char* name;
  DWORD remote_enable;
  const char* remote_name;
  bool local_runs, remote_runs;
  // expected
  bool ok, remote_used;
  std::optional<DWORD> local_runs_after, remote_runs_after;
  std::vector<DWORD> beeps;  // frequency * 10000 + duration
};

TEST_F(ConfigTest, StartupResolution) {
  // The counts start at 5 locally and 9 remotely. The local one ends at 6 when no remote is tried
  // and at 7 when one is, whether or not it could be used; the remote one moves to 10 only when
  // its settings are taken. A local machine without RunCount fails with one beep and gets no
  // count.
  const std::vector<ResolveCase> cases = {
      {"remote off", 0, "REMOTE", true, true, true, false, 6, 9, {}},
      {"remote on, no name", 1, "", true, true, true, false, 6, 9, {}},
      {"remote on and reachable", 1, "REMOTE", true, true, true, true, 7, 10, {}},
      {"remote on, unreachable", 1, "NOWHERE", true, true, true, false, 7, 9, {}},
      {"remote without RunCount", 1, "REMOTE", true, false, true, false, 7, std::nullopt, {}},
      {"local without RunCount", 0, "", false, true, false, false, std::nullopt, 9, {4402000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new net, so that counts and beeps of the case before cannot reach its
    // expectations.
    fresh_net();
    seed(c.remote_enable, c.remote_name, c.local_runs, c.remote_runs);
    // Taken before the call: RunDate has whole seconds, so it may equal this time but not lie
    // before it.
    DWORD before = static_cast<DWORD>(std::time(nullptr));
    ResolvedConfig r = ResolveStartupConfig();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.remote_used, c.remote_used);
    EXPECT_EQ(dword_of(local(), "RunCount"), c.local_runs_after);
    EXPECT_EQ(dword_of(remote(), "RunCount"), c.remote_runs_after);
    EXPECT_EQ(beeps(), c.beeps);
    if (c.local_runs_after) {
      EXPECT_GE(dword_of(local(), "RunDate").value_or(0), before);
    }
    if (!c.ok) {
      EXPECT_FALSE(dword_of(local(), "RunDate"));
      continue;
    }
    const DeliverySettings& s = r.settings;
    if (c.remote_used) {
      // The two machines' flags are opposite in every place (0, 1, 0, 1, 1 here against 1, 0, 1,
      // 0, 0 below), so a single flag taken from the wrong machine fails the comparison.
      EXPECT_EQ(std::vector<DWORD>({s.beep, s.net_alert, s.snmp_trap, s.local_log, s.remote_log}),
                std::vector<DWORD>({0, 1, 0, 1, 1}));
      EXPECT_STREQ(s.remote_log_name.text, "REMOTELOG");
      // Kept locally, all but "LocalLogEnable".
      EXPECT_EQ(dword_of(local(), "BeepEnable"), 0u);
      EXPECT_EQ(dword_of(local(), "NetAlertEnable"), 1u);
      EXPECT_EQ(dword_of(local(), "SnmpTrapEnable"), 0u);
      EXPECT_EQ(dword_of(local(), "RemoteLogEnable"), 1u);
      // Still the local 0, although the settings in use carry the remote machine's 1.
      EXPECT_EQ(dword_of(local(), "LocalLogEnable"), 0u);
      EXPECT_EQ(plat::registry::read_string(local(), kConfigKeyPath, "RemoteLogComputerName"), "REMOTELOG");
    } else {
      EXPECT_EQ(std::vector<DWORD>({s.beep, s.net_alert, s.snmp_trap, s.local_log, s.remote_log}),
                std::vector<DWORD>({1, 0, 1, 0, 0}));
      EXPECT_STREQ(s.remote_log_name.text, "LOCALLOG");
      EXPECT_EQ(dword_of(local(), "BeepEnable"), 1u);  // nothing written back
    }
  }
}

TEST_F(ConfigTest, KeyStatusAndValues) {
  EXPECT_EQ(ConfigKey(nullptr, nullptr).status(), 87);
  EXPECT_EQ(ConfigKey(nullptr, "SOFTWARE\\Missing").status(), 2);
  EXPECT_EQ(ConfigKey("NOWHERE", kConfigKeyPath).status(), 53);
  // Has to come before the first put_dword below, which creates the key.
  EXPECT_EQ(ServiceConfig(nullptr).status(), 2);  // no key yet

  put_dword(local(), "RunCount", 0);
  // Probes the length limit of a text. Fifteen letters and a NUL make 16 bytes and are read whole;
  // sixteen letters are too long with or without a NUL and read as empty, not cut short. Three
  // bytes without a NUL are still read as text.
  put_text(local(), "Fifteen", "ABCDEFGHIJKLMNO");
  put_text(local(), "Sixteen", "ABCDEFGHIJKLMNOP");
  put_bytes(local(), "ShortNoNul", plat::REG_SZ, "ABC");
  put_bytes(local(), "FullNoNul", plat::REG_SZ, "ABCDEFGHIJKLMNOP");
  put_dword(local(), "NotText", 7);
  put_text(local(), "Word", "x");
  ServiceConfig config(nullptr);
  ASSERT_EQ(config.status(), 0);
  // RunCount was stored as 0, so the run has been counted by the time it is read here.
  EXPECT_EQ(config.RunCount(), 1u);
  const std::vector<std::pair<const char*, const char*>> texts = {
      {"Fifteen", "ABCDEFGHIJKLMNO"}, {"Sixteen", ""}, {"ShortNoNul", "ABC"},
      {"FullNoNul", ""},              {"NotText", ""}, {"Missing", ""}};
  for (const auto& [name, expected] : texts) EXPECT_STREQ(config.get_text(name).text, expected) << name;
  // A missing DWORD, or one of another type, reads as 0.
  EXPECT_EQ(config.get_dword("Missing"), 0u);
  EXPECT_EQ(config.get_dword("Word"), 0u);
  // Any DWORD is kept as it is: 3 comes back as 3, not reduced to 1.
  EXPECT_EQ(config.SetBeepEnable(3), 0);
  EXPECT_EQ(config.BeepEnable(), 3u);
  EXPECT_EQ(config.SetRemoteLogComputerName("HOST9"), 0);
  EXPECT_STREQ(config.RemoteLogComputerName().text, "HOST9");
}

}  // namespace
