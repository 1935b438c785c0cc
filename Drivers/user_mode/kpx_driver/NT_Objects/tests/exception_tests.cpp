// The exception hierarchy and the event-log reporting of the driver library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NT_Objects.h"
#include "plat/eventlog.h"
#include "plat/winmsg.h"
#include "test_machine.h"

using namespace std::chrono_literals;

namespace {

// Copies the texts out of an exception, so a row of expectations stays valid after the temporary
// exception it was taken from has gone.
struct Fields {
  std::string name, file, text;
  DWORD code, reason;
  bool operator==(const Fields&) const = default;
};
// The test framework finds this operator through the type's namespace and prints both sides of a
// failed comparison with it.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.name << " [" << f.file << "] [" << f.text << "] " << f.code << " " << f.reason;
}
Fields fields_of(const Exception& e) { return {e.GetName(), e.FileName(), e.Text(), e.Code(), e.Reason()}; }

constexpr const char* kAborted =
    "The I/O operation has been aborted because of either a thread exit or an application request.\r\n";

// Null texts become empty, and long ones are cut to 31 characters for the file and 63 for the
// text, which also shortens the message of error 995. An error number without a message gives an
// empty text. FileException puts the errno message in the file field and the operation in the text
// field; its Code() stays 0, as the row with errno 2 and reason 7 shows.
TEST(Exceptions, ConstructorsFillTheirFields) {
  std::string long_text(80, 'x');
  struct Case {
    Fields got, expected;
  } cases[] = {
      {fields_of(Exception()), {"Exception", "", "", 0, 0}},
      {fields_of(Exception(1, 0)), {"Exception", "", "", 1, 0}},
      {fields_of(Exception(nullptr, 3, nullptr, 4)), {"Exception", "", "", 3, 4}},
      {fields_of(Exception(long_text.c_str(), 0, long_text.c_str(), 0)),
       {"Exception", std::string(31, 'x'), std::string(63, 'x'), 0, 0}},
      {fields_of(NT_WIN32Exception("NT_MUTAN", 2)),
       {"NT_WIN32Exception", "NT_MUTAN", "The system cannot find the file specified.\r\n", 2, 0}},
      {fields_of(NT_WIN32Exception("NT_FILE", 995)),
       {"NT_WIN32Exception", "NT_FILE", std::string(kAborted).substr(0, 63), 995, 0}},
      {fields_of(NT_WIN32Exception("NT_OBJ", 0x7FFF1234)), {"NT_WIN32Exception", "NT_OBJ", "", 0x7FFF1234, 0}},
      {fields_of(MemoryException("NT_Reg", 100, "New Failed")), {"MemoryException", "NT_Reg", "New Failed", 100, 0}},
      {fields_of(MemoryException(nullptr, 0, nullptr)), {"MemoryException", "", "", 0, 0}},
      {fields_of(FileException(nullptr, 0, 0)), {"FileException", "No error", "", 0, 0}},
      {fields_of(FileException("write", 2, 7)), {"FileException", "No such file or directory", "write", 0, 7}},
      {fields_of(QueueException()), {"Exception", "", "Qeue Exception", 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Exceptions, TheThrowersLastErrorSurvivesTheTextLookup) {
  plat::SetLastError(997);
  // Building the exception looks up a message, and that lookup could itself change the last error.
  // A catch site may still read it, so it must come out as it went in.
  NT_WIN32Exception e("NT_FILE", 997);
  EXPECT_EQ(plat::GetLastError(), 997u);
}

// GetErrorText answers for the code it is given and leaves Text() alone: after the lookup of 5,
// the copy still carries the message of 6. FileException resolves its codes as errno values
// instead, so 13 is "Permission denied".
TEST(Exceptions, ErrorTextsAreLookedUpAgainAndCopiesKeepTheirOwn) {
  NT_WIN32Exception original("NT_OBJ", 6);
  EXPECT_STREQ(original.GetErrorText(5), "Access is denied.\r\n");
  NT_WIN32Exception copy(original);
  EXPECT_STREQ(copy.Text(), "The handle is invalid.\r\n");
  EXPECT_STREQ(copy.GetErrorText(87), "The parameter is incorrect.\r\n");
  EXPECT_STREQ(original.GetErrorText(424242), "");
  FileException file(nullptr, 0, 0);
  EXPECT_STREQ(file.GetErrorText(13), "Permission denied");
}

TEST(Exceptions, CatchSitesCatchEveryKindByTheBase) {
  auto thrower = [](int which) {
    switch (which) {
      case 0: throw NT_WIN32Exception("NT_EVENT", 6);
      case 1: throw MemoryException(nullptr, 0, nullptr);
      case 2: throw FileException(nullptr, 0, 0);
      default: throw QueueException();
    }
  };
  // The values 0 to 2 select the explicit cases and 3 reaches the default, so the loop covers the
  // four kinds thrown here.
  for (int which = 0; which < 4; ++which) EXPECT_THROW(thrower(which), Exception);
}

// The local machine's event log as the tests read it.
class Reporting : public TestMachine {
 protected:
  // A failed read is recorded as a test failure but the function still returns, possibly with no
  // records. Callers therefore assert the count before they index.
  std::vector<plat::eventlog::Record> Entries() {
    std::vector<plat::eventlog::Record> records;
    EXPECT_EQ(plat::eventlog::read_records(root(), 1, &records), 0u);
    return records;
  }
};

// The string is built from the full byte range, so a stray terminating zero in the record would
// make the comparisons fail.
std::string raw_of(const plat::eventlog::Record& r) { return std::string(r.data.begin(), r.data.end()); }

// The one-argument object registers the source and the two-argument object names the place of the
// report. Although Report is called on the latter, the entries carry the former's source. The top
// two bits choose the type: 0x8FFF0016 starts with binary 10 and is a warning, while 00 is audit
// success, 01 information and 11 an error.
TEST_F(Reporting, TheTypeComesFromTheIdsTopBits) {
  ErrorReporting log("KPX Agent Alert");
  ErrorReporting site("KRPAPI", "GetReasonCode");
  struct Case {
    DWORD id;
    WORD type;
  } cases[] = {{0x8FFF0016, plat::EVENTLOG_WARNING_TYPE},
               {0x00000708, plat::EVENTLOG_AUDIT_SUCCESS},
               {0x40000709, plat::EVENTLOG_INFORMATION_TYPE},
               {0xC000070A, plat::EVENTLOG_ERROR_TYPE}};
  for (const auto& c : cases) site.Report(c.id, 413);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].event_id, cases[i].id);
    EXPECT_EQ(entries[i].event_type, cases[i].type);
    EXPECT_EQ(entries[i].source, "KPX Agent Alert");
    EXPECT_EQ(entries[i].category, 0);
    EXPECT_TRUE(entries[i].strings.empty());
    EXPECT_EQ(raw_of(entries[i]), "KRPAPI::GetReasonCode()@413");
  }
}

TEST_F(Reporting, AReportWithStringsKeepsTheGivenType) {
  ErrorReporting log("ZARV");
  ErrorReporting site("DrvInfo", "GetDriverName");
  const char* strings[] = {"\\\\.\\KPX"};
  // The top bits of this id would make it a warning, so the stored error type shows that the
  // explicit argument takes precedence.
  site.Report(0x8FFF0016, 50, 1, strings, plat::EVENTLOG_ERROR_TYPE);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event_type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"\\\\.\\KPX"});
  EXPECT_EQ(raw_of(entries[0]), "DrvInfo::GetDriverName()@50");
}

// If the source were shared by the process, the later registration would replace the earlier one
// and some of the ten entries would carry the wrong name.
TEST_F(Reporting, EachThreadReportsUnderItsOwnSource) {
  std::atomic<int> ready{0};
  auto reporter = [&](const char* source, int site_number) {
    ErrorReporting log(source);
    ErrorReporting site("KRPAPI", "GetReasonCode");
    ++ready;
    // Both sources must be registered before either thread reports, otherwise the threads could
    // run one after the other and prove nothing. The wait is bounded so that a stuck partner
    // cannot hang the test.
    for (int spin = 0; ready < 2 && spin < 2000; ++spin) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) site.Report(0x40000709, site_number);
  };
  std::thread a(reporter, "ZARV", 1);
  std::thread b(reporter, "KPX Agent Alert", 2);
  a.join();
  b.join();
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 10u);
  // The last character of the raw data is the site number, 1 or 2, which tells which thread wrote
  // the entry. This works only for one-digit numbers.
  for (const auto& e : entries)
    EXPECT_EQ(e.source, raw_of(e).back() == '1' ? "ZARV" : "KPX Agent Alert") << raw_of(e);
}

// Receives the process's debugger lines while it lives.
class DebuggerLines {
 public:
  DebuggerLines() {
    thread_ = std::thread([this] {
      plat::winmsg::serve_window(
          plat::winmsg::kDebuggerTitle,
          [this](std::uintptr_t, const std::string& bytes) {
            std::lock_guard lock(mutex_);
            // Going through c_str() ends the line at its first zero byte, so a terminator sent
            // along is not kept.
            lines_.push_back(bytes.c_str());
            changed_.notify_all();
          },
          [this] { return !stop_; });
    });
    // A line sent before the window exists would be lost, so the constructor waits for it, for
    // about one second at most.
    for (int i = 0; i < 500 && !plat::FindWindowA(nullptr, plat::winmsg::kDebuggerTitle); ++i)
      std::this_thread::sleep_for(2ms);
  }
  // The flag has to be set before the join, because the serving loop runs until its last callback
  // sees it.
  ~DebuggerLines() {
    stop_ = true;
    thread_.join();
  }
  // Takes the oldest line. After three seconds without one it returns a marker, so a missing line
  // shows up as a failed comparison and not as a hang.
  std::string Next() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 3s, [this] { return !lines_.empty(); });
    if (lines_.empty()) return "<none>";
    std::string line = lines_.front();
    lines_.erase(lines_.begin());
    return line;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The three reports run before, during and after the life of a source. The second line read is the
// one for 415, which shows that the report of 414 produced no trace line, and the log holds 414
// alone.
TEST_F(Reporting, WithoutASourceOnlyTheTraceLineIsWritten) {
  DebuggerLines debugger;
  ErrorReporting early("KRPAPI", "GetReasonCode");
  early.Report(0x8FFF0016, 413);
  EXPECT_EQ(debugger.Next(), "KRLAPI::ErrorReporting::Report:[413] Event Log Not Allocated");
  {
    ErrorReporting log("KPX Agent Alert");
    early.Report(0x8FFF0016, 414);
  }
  early.Report(0x8FFF0016, 415);  // the source has gone with its owner
  EXPECT_EQ(debugger.Next(), "KRLAPI::ErrorReporting::Report:[415] Event Log Not Allocated");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(raw_of(entries[0]), "KRPAPI::GetReasonCode()@414");
}

TEST_F(Reporting, AFailedRegistrationThrowsToTheSite) {
  std::filesystem::create_directories(root() / "eventlog.db");  // a log that cannot be opened
  try {
    ErrorReporting log("ZARV");
    FAIL() << "registered";
  } catch (const NT_WIN32Exception& e) {
    EXPECT_STREQ(e.FileName(), "NT_EvtLog");
    // Only a non-zero code is required, since the test is about the exception reaching the site
    // and not about a particular error.
    EXPECT_NE(e.Code(), 0u);
  }
}

}  // namespace
