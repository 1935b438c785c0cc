// The event log: entries read back exactly, other machines by name, writers in several
// processes, and sources registered in the registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "plat/eventlog.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// The wall clock as the log stamps its entries. time() reads the kernel's coarse clock, which
// can still show the previous second for a few milliseconds after the log's reading has moved on.
DWORD seconds_now() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The test framework builds a new fixture object for each test, so every test works on its own set
// of machines and can count records from 1.
class EventLogTest : public ::testing::Test {
 protected:
  // Reads a machine's log from record 1 on. A read error is recorded as a failure but does not
  // stop the test, so callers check the size before they index into the result.
  std::vector<eventlog::Record> records(const char* name) {
    std::vector<eventlog::Record> out;
    EXPECT_EQ(eventlog::read_records(net_.root(name), 1, &out), 0u);
    return out;
  }

  // The first name is the local machine, the one a null machine name stands for; SRV1 is another
  // machine that can be reached by name.
  testkit::TempNet net_{"TESTHOST", {"SRV1"}};
};

}  // namespace

TEST_F(EventLogTest, EntriesReadBackExactly) {
  HANDLE source = RegisterEventSource(nullptr, "Zarvel");
  ASSERT_NE(source, nullptr);
  const DWORD before = seconds_now();
  // The strings cover what could get lost in storage: an empty one, UTF-8 bytes, a null pointer,
  // which reads back as an empty string, and an embedded line break. The data holds zero bytes, so
  // it survives only if its length is kept.
  const char* strings[] = {"first", "", "zweite \xC3\xA4", nullptr, "last\r\nline"};
  const BYTE data[] = {0x00, 0xFF, 0x10, 0x00, 0x7F};
  ASSERT_TRUE(ReportEvent(source, EVENTLOG_WARNING_TYPE, 3, 0x80000024u, nullptr, 5, sizeof data, strings, data));
  ASSERT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000007u, nullptr, 0, 0, nullptr, nullptr));
  const DWORD after = seconds_now();
  ASSERT_TRUE(DeregisterEventSource(source));
  // A handle is dead once it is deregistered: the report is refused and, as the size check below
  // shows, leaves no record.
  EXPECT_FALSE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  auto got = records("TESTHOST");
  ASSERT_EQ(got.size(), 2u);
  const auto& r = got[0];
  EXPECT_EQ(r.record_number, 1u);
  EXPECT_EQ(r.event_type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r.category, 3);
  EXPECT_EQ(r.event_id, 0x80000024u);
  EXPECT_EQ(r.source, "Zarvel");
  EXPECT_EQ(r.computer, "TESTHOST");
  EXPECT_EQ(r.log, "Application");
  EXPECT_EQ(r.strings, (std::vector<std::string>{"first", "", "zweite \xC3\xA4", "", "last\r\nline"}));
  EXPECT_EQ(r.data, std::vector<BYTE>(data, data + sizeof data));
  // All four times are whole seconds and may be equal, so the comparisons allow equality.
  EXPECT_GE(r.time_generated, before);
  EXPECT_LE(r.time_generated, r.time_written);
  EXPECT_LE(r.time_written, after);
  EXPECT_EQ(got[1].record_number, 2u);
  EXPECT_TRUE(got[1].strings.empty());
  EXPECT_TRUE(got[1].data.empty());

  // The start number is inclusive: reading from 2 skips the first record and returns the second.
  std::vector<eventlog::Record> later;
  ASSERT_EQ(eventlog::read_records(net_.root(), 2, &later), 0u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].event_id, 0xC0000007u);
}

TEST_F(EventLogTest, OtherMachinesByName) {
  // Both spellings must reach the same log, so neither letter case nor the leading backslashes
  // matter. Each entry carries the spelling used as its string, which shows below which call wrote
  // it.
  for (const char* name : {"SRV1", "\\\\srv1"}) {
    HANDLE source = RegisterEventSource(name, "K20");
    ASSERT_NE(source, nullptr) << name;
    const char* strings[] = {name};
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000010u, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
  }
  auto remote = records("SRV1");
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[1].strings, std::vector<std::string>{"\\\\srv1"});
  EXPECT_EQ(remote[1].computer, "TESTHOST");  // the machine that reported it
  EXPECT_TRUE(records("TESTHOST").empty());

  SetLastError(0);
  EXPECT_EQ(RegisterEventSource("NOSUCH", "K20"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST_F(EventLogTest, WritersInSeveralProcessesKeepTheirOrder) {
  constexpr int kPerChild = 20;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // Each child opens its own source after the fork, so no handle is shared between the
      // processes.
      HANDLE source = RegisterEventSource(nullptr, c ? "B" : "A");
      bool ok = source != nullptr;
      for (int i = 0; ok && i < kPerChild; ++i) {
        std::string text = std::to_string(i);
        const char* strings[] = {text.c_str()};
        ok = ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
      }
      // _exit skips destructors and exit handlers, so the fixture is torn down by the parent
      // alone. The exit code carries the result, since a failed expectation in the child would not
      // reach the parent's test run.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) EXPECT_EQ(testkit::wait_child(child, std::chrono::seconds(60)), 0);
  auto got = records("TESTHOST");
  ASSERT_EQ(got.size(), 2u * kPerChild);
  // The two writers may interleave in any way. What must hold is that the 40 records are numbered
  // 1 to 40 without a gap, and that the texts of each source count up from 0; next holds the text
  // expected next from A and from B.
  int next[2] = {0, 0};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].record_number, i + 1);
    int c = got[i].source == "B";
    EXPECT_EQ(got[i].strings.at(0), std::to_string(next[c]++));
  }
}

TEST_F(EventLogTest, SourcesAreRegisteredWithTheirMessageFile) {
  // The two paths are stored as one value and message_files splits them at the semicolon. No types
  // are passed, so the default applies, which the check of TypesSupported expects to be kAllTypes.
  ASSERT_EQ(eventlog::register_source("SRV1", "K20", "/opt/k20/Tavrix.EVX;/opt/k20/more.so"), 0u);
  auto files = eventlog::message_files("SRV1", "K20");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"/opt/k20/Tavrix.EVX", "/opt/k20/more.so"}));
  EXPECT_EQ(registry::read_dword(net_.root("SRV1"), std::string(eventlog::kApplicationKey) + "\\K20", "TypesSupported"),
            std::optional<DWORD>(eventlog::kAllTypes));

  EXPECT_FALSE(eventlog::message_files(nullptr, "K20"));  // registered on SRV1 only
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A source name cannot reach another key.
  EXPECT_EQ(eventlog::register_source(nullptr, "..\\..\\Control", "/x"), ERROR_INVALID_PARAMETER);
  // The failure to connect comes back unchanged as the return value, before any key is created.
  EXPECT_EQ(eventlog::register_source("NOSUCH", "K20", "/x"), ERROR_BAD_NETPATH);
}

TEST_F(EventLogTest, ALogThatCannotBeOpenedGivesNoSource) {
  // A directory takes the place of the log's file, so it cannot be opened as one. Only a non-zero
  // error is required, not a particular code.
  fs::create_directories(net_.root("SRV1") / "eventlog.db");
  SetLastError(0);
  EXPECT_EQ(RegisterEventSource("SRV1", "K20"), nullptr);
  EXPECT_NE(GetLastError(), 0u);
}
