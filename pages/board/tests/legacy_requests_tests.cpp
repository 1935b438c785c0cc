// The board page's legacy pipe client against a stand-in of the server's request pipe on a
// temporary net, the page's error texts, the forwarded-event parse, and the alert drain of a
// real console session over the modem route into the console machine's event log.
#include "legacy_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board_test_support.h"
#include "forwarded_event.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/eventlog.h"
#include "plat/testing/temp_machine.h"

using namespace cfgkpx;
using namespace cfgkpx::test;

namespace {

// Runs the client's operations against a scripted pipe server, checking both the bytes that arrive
// and the result handed back, then checks the error texts, the line parser and the alert drain
// directly. LegacyClient gives each test a temporary net with one known machine and a recorder of
// message boxes. AlertDrain adds a modem board and an open console session to it, and reads the
// event log back from the same net. A server's answer has to be set before the call it serves. The
// 45-character user name is longer than the 39 a request field can hold, so the cut shows.
const std::string kUser45(45, 'u');

class LegacyClient : public ::testing::Test {
 protected:
  // The scale is set through a free function and outlives the test that changed it; putting back 1
  // keeps one test's fast clock from shortening the next one's waits.
  void TearDown() override { plat::clock::set_scale(1); }

  plat::testkit::TempNet net_{kMachine};
  BoxRecorder recorder_;
  // Refers into recorder_, so it has to be declared after it. Clearing it empties the recorder
  // itself, which lets a test count boxes in stages.
  std::vector<Box>& boxes = recorder_.boxes;
};

// One operation as the page calls it: its result and the request code it must send.
struct Operation {
  const char* name;
  DWORD code;
  bool credentials;  // user in field 1, password in field 2
  // One signature for the whole table; operations that need fewer arguments ignore the rest.
  std::function<BOOL(const char* user, const char* password, const char* machine)> call;
};

std::vector<Operation> Operations() {
  // The lambdas below capture these by value, because the locals are gone by the time a test calls
  // the table. They are mutable so that the operations can write into the captured copies.
  char reset[kLegacyTextSize] = {}, power[kLegacyTextSize] = {};
  DWORD status = 0;
  return {
      {"CheckLogin", LEGACY_CHECK_LOGIN, true, LegacyCheckLogin},
      {"ResetKpx", LEGACY_RESET_BOARD, true, LegacyResetKpx},
      {"PowerdownServer", LEGACY_POWERDOWN_SERVER, true, LegacyPowerdownServer},
      {"RebootServer", LEGACY_REBOOT_SERVER, true,
       [status](const char* u, const char* p, const char* m) mutable { return LegacyRebootServer(u, p, m, &status); }},
      {"ResetServer", LEGACY_RESET_SERVER, true, LegacyResetServer},
      {"RebootKpx", LEGACY_REBOOT_BOARD, true, LegacyRebootKpx},
      {"GetSupportedFeatures", LEGACY_GET_RESET_AND_POWER, true,
       [reset, power](const char* u, const char* p, const char* m) mutable {
         return LegacyGetSupportedFeatures(u, p, m, reset, power);
       }},
      {"BeginUpdate(0)", LEGACY_UPDATE_BIOS, false, [](const char*, const char*, const char* m) { return LegacyBeginUpdate(m, 0); }},
      {"BeginUpdate(2)", LEGACY_UPDATE_APPLICATION, false,
       [](const char*, const char*, const char* m) { return LegacyBeginUpdate(m, 2); }},
  };
}

TEST_F(LegacyClient, EachOperationSendsItsCodeAndCredentialsInTheRecordAndSucceedsOnlyOnStatusZero) {
  LegacyServer server;
  for (const Operation& op : Operations()) {
    for (DWORD status : {0u, 1u, 3404u}) {
      server.Answer(op.code, Status(status));
      // Counted before the call, so a request sent twice or not at all fails the check for exactly
      // one more.
      std::size_t before = server.Requests().size();
      // Compares with TRUE and FALSE themselves, so any other non-zero return would fail. 3404
      // stands beside 1 to show that every non-zero status tried here is a failure.
      EXPECT_EQ(op.call(kUser45.c_str(), "pass word", kMachine), status == 0 ? TRUE : FALSE) << op.name << " " << status;
      auto requests = server.Requests();
      ASSERT_EQ(requests.size(), before + 1) << op.name;
      const std::string& raw = requests.back();
      // Fatal on a mismatch, because the fixed offsets read below rely on the full length.
      ASSERT_EQ(raw.size(), kLegacyRequestSize) << op.name;
      DWORD code = 0;
      std::memcpy(&code, raw.data(), 4);
      EXPECT_EQ(code, op.code) << op.name;
      std::string user = op.credentials ? std::string(39, 'u') : "";
      std::string password = op.credentials ? "pass word" : "";
      // Text field n starts at 8 + 40 * (n - 1): field 1 at 8, field 2 at 48, field 5 at 168,
      // ending at 208. Each holds 39 characters and a NUL.
      EXPECT_EQ(std::string(raw.c_str() + 8), user) << op.name << ": cut to 39 characters";
      EXPECT_EQ(raw[8 + 39], '\0');
      EXPECT_EQ(std::string(raw.c_str() + 48), password) << op.name;
      for (int field = 3; field <= 5; ++field) EXPECT_EQ(raw[8 + 40 * (field - 1)], '\0') << op.name;
    }
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(boxes.empty()) << boxes.front().text;

  // The re-initialise request carries the code alone and says so itself when it fails.
  server.Answer(LEGACY_REINITIALIZE, Status(0));
  LegacyReinitialize(kMachine);
  EXPECT_TRUE(boxes.empty());
  server.Answer(LEGACY_REINITIALIZE, Status(1));
  LegacyReinitialize(kMachine);
  auto records = server.Records();
  ASSERT_EQ(records.back().code, LEGACY_REINITIALIZE);
  EXPECT_EQ(TextField(records.back(), 1), "");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to re-initialize KPX.");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONERROR);
}

TEST_F(LegacyClient, NullArgumentsSendNothingAndShowNothing) {
  LegacyServer server;
  char reset[kLegacyTextSize] = "x", power[kLegacyTextSize] = "y";
  // The start values 7, "x" and "y" are ones the calls would not produce here, so a write to an
  // output argument would show.
  DWORD status = 7;
  EXPECT_FALSE(LegacyCheckLogin("u", nullptr, kMachine));
  EXPECT_FALSE(LegacyCheckLogin(nullptr, "p", kMachine));
  EXPECT_FALSE(LegacyCheckLogin("u", "p", nullptr));
  EXPECT_FALSE(LegacyPowerdownServer("u", nullptr, kMachine));
  EXPECT_FALSE(LegacyRebootServer(nullptr, "p", kMachine, &status));
  EXPECT_FALSE(LegacyResetServer("u", "p", nullptr));
  EXPECT_FALSE(LegacyGetSupportedFeatures("u", nullptr, kMachine, reset, power));
  EXPECT_FALSE(LegacyBeginUpdate(nullptr, 0));
  // The server is up and records what it gets, so an empty list shows that the null check comes
  // before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(status, 7u);
  EXPECT_STREQ(reset, "x");
}

TEST_F(LegacyClient, PipeFailuresPerOperation) {
  // No server at all: the pipe is absent (2) on a known machine; an unknown machine is 53.
  EXPECT_FALSE(LegacyCheckLogin("u", "p", kMachine));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not connect to pipe.");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONERROR);
  // Emptied so that the later check can show that power-down, reboot, features, reset and update
  // fail without a box of their own.
  boxes.clear();

  EXPECT_FALSE(LegacyPowerdownServer("u", "p", kMachine)) << "no such pipe is a failure";
  // Losing the machine's network counts as a successful power-down, while a missing pipe on a
  // machine that still answers does not. The last error stays set even though the result is TRUE,
  // so it cannot be used to tell success from failure.
  EXPECT_TRUE(LegacyPowerdownServer("u", "p", "NOSUCH")) << "a server whose network went with it";
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_BAD_NETPATH);

  // Starts at 9, which is neither of the values written on failure: 0 for a network error, 1 for
  // the server's own refusal. The status therefore means something only after a FALSE result.
  DWORD status = 9;
  EXPECT_FALSE(LegacyRebootServer("u", "p", "NOSUCH", &status));
  EXPECT_EQ(status, 0u) << "a network error";

  char reset[kLegacyTextSize] = "x", power[kLegacyTextSize] = "y";
  EXPECT_FALSE(LegacyGetSupportedFeatures("u", "p", kMachine, reset, power));
  EXPECT_STREQ(reset, "x");
  EXPECT_STREQ(power, "y");
  EXPECT_FALSE(LegacyResetKpx("u", "p", kMachine));
  EXPECT_FALSE(LegacyBeginUpdate(kMachine, 1));
  EXPECT_TRUE(boxes.empty());

  LegacyReinitialize("NOSUCH");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to re-initialize KPX.");

  // Started only now, because the failures above depend on the pipe being absent.
  LegacyServer server;
  server.Answer(LEGACY_REBOOT_SERVER, Status(1));
  EXPECT_FALSE(LegacyRebootServer("u", "p", kMachine, &status));
  EXPECT_EQ(status, 1u) << "the board refused";
  server.Answer(LEGACY_REBOOT_SERVER, Status(0));
  // Set again because the refusal above left 1 in it.
  status = 9;
  EXPECT_TRUE(LegacyRebootServer("u", "p", kMachine, &status));
  EXPECT_EQ(status, 9u) << "not written on success";
}

// The box belongs to a pipe that cannot be reached. A refusal that arrives as a status gives FALSE
// alone, so the two kinds of failure differ in what the user sees.
TEST_F(LegacyClient, ARefusedLoginShowsNoBox) {
  LegacyServer server;
  server.Answer(LEGACY_CHECK_LOGIN, Status(1));
  EXPECT_FALSE(LegacyCheckLogin("u", "p", kMachine));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(LegacyClient, AShortReplyIsAFailureNotAStatus) {
  LegacyServer server;
  // These replies carry status 0 in only 100 bytes, so a client that read the status without
  // checking the length would report success.
  for (DWORD code : {LEGACY_CHECK_LOGIN, LEGACY_POWERDOWN_SERVER, LEGACY_RESET_SERVER, LEGACY_GET_BOARD_STATE})
    server.Answer(code, Status(0, 100));
  LegacyRecord request;
  request.code = LEGACY_RESET_SERVER;
  LegacyRecord reply;
  EXPECT_FALSE(CallLegacyPipe(kMachine, request, &reply, sizeof reply));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_DATA);
  EXPECT_FALSE(SendLegacyRequest(kMachine, request, &reply));
  EXPECT_FALSE(LegacyPowerdownServer("u", "p", kMachine));
  // The only one of these calls that shows a box, which makes the count of one below exact; a
  // short reply is reported like a failed connection.
  EXPECT_FALSE(LegacyCheckLogin("u", "p", kMachine));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not connect to pipe.");

  // The whole-state reply: a 208-byte answer where 3076 are asked for.
  server.Answer(LEGACY_GET_BOARD_STATE, Status(0, kLegacyRequestSize));
  request.code = LEGACY_GET_BOARD_STATE;
  LegacyStateReply state;
  EXPECT_FALSE(CallLegacyPipe(kMachine, request, &state, sizeof state));
  // The same call with the full 3076 bytes succeeds, so the length alone made the one before it
  // fail.
  server.Answer(LEGACY_GET_BOARD_STATE, Status(0, kLegacyStateReplySize));
  EXPECT_TRUE(CallLegacyPipe(kMachine, request, &state, sizeof state));
}

TEST_F(LegacyClient, ASilentServerHoldsTheCallerNoLongerThanTheTimeOut) {
  plat::clock::set_scale(100);  // 15 s of clock time in 150 ms
  LegacyServer server;
  server.Answer(LEGACY_RESET_BOARD, Silent());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LegacyResetKpx("u", "p", kMachine));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_TIMEOUT);
  // Measured on the real clock, not the scaled one. The wait should last about 150 ms, so 5 s
  // leaves room for a slow machine yet still catches a wait that ignored the scale and took 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LegacyClient, SupportedFeaturesCopyTheTwoReplyTextsBounded) {
  LegacyServer server;
  server.Answer(LEGACY_GET_RESET_AND_POWER, Texts(0, "Supported", std::string(40, 'N')));
  // Eight bytes longer than a field, so that a write past the 40 allowed lands in the 'z' fill and
  // is seen.
  char reset[kLegacyTextSize], power[kLegacyTextSize + 8];
  std::memset(power, 'z', sizeof power);
  ASSERT_TRUE(LegacyGetSupportedFeatures("u", "p", kMachine, reset, power));
  EXPECT_STREQ(reset, "Supported");
  EXPECT_EQ(std::string(power), std::string(39, 'N')) << "a full field is cut to 39 characters and a NUL";
  EXPECT_EQ(power[kLegacyTextSize], 'z') << "nothing past the 40 bytes";

  server.Answer(LEGACY_GET_RESET_AND_POWER, Texts(1, "NONE"));
  EXPECT_FALSE(LegacyGetSupportedFeatures("u", "p", kMachine, reset, power));
  EXPECT_STREQ(reset, "Supported") << "not written on failure";
}

TEST(KpxErrorTextTable, ThePagesOwnTextsAndUnknownCodesInHex) {
  // 0xB00D is the first code after the last known one, so it checks the table's upper edge.
  // Unknown codes are printed in capital hex digits and not padded to eight.
  const std::pair<DWORD, const char*> table[] = {
      {0, "No Error Created"},
      {0xAFFF, "Could not find a machine with a modem"},
      {0xB000, "Error allocating memory"},
      {0xB001, "Error connecting to the console"},
      {0xB002, "Error logging in after connection"},
      {0xB003, "Error, timedout waiting for a message"},
      {0xB004, "Do command failed"},
      {0xB005, "Error the commport is closed"},
      {0xB006, "Timed out waiting for a message from KPX"},
      {0xB007, "An invalid parameter was passed to a function"},
      {0xB008, "Timedout waiting for a Command Result"},
      {0xB009, "Error Creating Named pipe of Specifed Machine"},
      {0xB00A, "Error Transmitting Data"},
      {0xB00B, "Error in Protocol"},
      {0xB00C, "KPX Login attempted in multiple threads."},
      {0xB00D, "Error Not Found: ErrorCode = 0xB00D"},
      {0x1234, "Error Not Found: ErrorCode = 0x1234"},
      {0xFFFFFFFF, "Error Not Found: ErrorCode = 0xFFFFFFFF"},
  };
  for (auto [code, text] : table) EXPECT_STREQ(KpxErrorText(code), text) << std::hex << code;
}

// ---- forwarded events ----

std::string Lines(const std::vector<std::string>& lines, const char* separator = "\n") {
  std::string out;
  // The separator follows the last line too, so a text without a final newline has to be made by
  // cutting it off.
  for (const std::string& line : lines) out += line + separator;
  return out;
}

// Nine lines with the count `count`, then `strings` insertion strings.
std::string ForwardedText(const std::string& count, int strings, const char* separator = "\n") {
  // The third line is the source, the fourth the event id, the fifth the category, the sixth the
  // type and the ninth the count. The count is passed apart from the number of strings so that the
  // two can disagree.
  std::vector<std::string> lines = {"Forwarded", "host", "MySource", "1073741826", "3", "2", "x", "y", count};
  for (int i = 0; i < strings; ++i) lines.push_back("string " + std::to_string(i + 1));
  return Lines(lines, separator);
}

std::optional<ForwardedEventRecord> Parse(std::string text, std::vector<std::string>* strings = nullptr) {
  // The parser cuts the text up in place, so it gets a writable copy. Being static, the copy
  // outlives the call, and anything in the record that points into it stays readable until the
  // next Parse.
  static char buffer[1000];
  std::memset(buffer, 0, sizeof buffer);
  // Copies at most 999 bytes into the zeroed buffer, so the text always ends in a NUL; a longer
  // one is cut without notice.
  std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), sizeof buffer - 1));
  ForwardedEventRecord record;
  if (!ParseForwardedEvent(buffer, &record)) return std::nullopt;
  if (strings) {
    strings->clear();
    for (int i = 0; i < record.count; ++i) strings->push_back(record.strings[i]);
  }
  return record;
}

TEST(ForwardedEventParse, TheLinesThatCount) {
  std::vector<std::string> strings;
  auto record = Parse(ForwardedText("2", 2), &strings);
  ASSERT_TRUE(record);
  EXPECT_STREQ(record->source, "MySource");
  EXPECT_EQ(record->event_id, 1073741826u);
  EXPECT_EQ(record->category, 3);
  EXPECT_EQ(record->type, 2);
  EXPECT_EQ(strings, (std::vector<std::string>{"string 1", "string 2"}));

  // Runs of newlines are one separator, and a text that does not end in one has its last line.
  auto spaced = Parse("\n\n" + ForwardedText("2", 2, "\n\n\n"), &strings);
  ASSERT_TRUE(spaced);
  EXPECT_STREQ(spaced->source, "MySource");
  EXPECT_EQ(strings, (std::vector<std::string>{"string 1", "string 2"}));
  std::string open = ForwardedText("1", 1);
  // Takes off the final newline, leaving "string 1" ended only by the NUL.
  open.pop_back();
  ASSERT_TRUE(Parse(open, &strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"string 1"}));

  // Numbers: blanks and a sign before, anything after; category and type keep their low 16 bits;
  // an event id written as a negative number is its 32-bit pattern.
  std::vector<std::string> lines = {"a", "b", "S", "  -1", "+65539", "4294967295 trailing", "x", "y", "0"};
  auto numbers = Parse(Lines(lines));
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->event_id, 0xFFFFFFFFu);
  // 65539 is 65536 + 3, so the low 16 bits are 3. In the same way 4294967295 leaves 0xFFFF as the
  // type below.
  EXPECT_EQ(numbers->category, 3);
  EXPECT_EQ(numbers->type, 0xFFFF);
  EXPECT_EQ(numbers->count, 0);
}

TEST(ForwardedEventParse, WhatFails) {
  // The large counts catch a number narrowed before it is checked: 65536 would become 0 in 16 bits
  // and 4294967297 would become 1 in 32, and both would then parse with the three strings present.
  // Likewise 4294967296 and -2147483649 each lie one past what 32 bits can hold.
  const std::pair<std::string, bool> cases[] = {
      {ForwardedText("0", 0), true},
      {ForwardedText("1", 0), false},   // the count's string is missing
      {ForwardedText("10", 10), true},
      {ForwardedText("11", 11), false},  // above 10 even with the lines there
      {ForwardedText("-1", 3), false},   // no negative counts (no 65535 strings)
      {ForwardedText("65536", 3), false},
      {ForwardedText("4294967297", 3), false},
      {ForwardedText("99999999999999999999", 3), false},  // no overflow
      {ForwardedText("", 0), false},     // the count line is then missing
      {ForwardedText("none", 0), false},
      {ForwardedText("-", 0), false},
      {ForwardedText(" 3", 3), true},
      {Lines({"a", "b", "S", "id", "1", "1", "x", "y", "0"}), false},
      {Lines({"a", "b", "S", "1", "", "1", "x", "y", "0"}), false},  // fewer than 9 lines
      {Lines({"a", "b", "S", "1", "2", "4294967296", "x", "y", "0"}), false},
      {Lines({"a", "b", "S", "-2147483649", "2", "1", "x", "y", "0"}), false},
      {"", false},
      {"\n\n\n", false},
  };
  for (const auto& [text, parses] : cases) EXPECT_EQ(Parse(text).has_value(), parses) << text;

  // At most 100 lines: 100 parse, 101 fail.
  std::string hundred = ForwardedText("0", 0);
  // Adds 91 lines to the nine already there. With a count of 0 the extra lines are ignored rather
  // than refused, and the text stays far below the 999 bytes Parse keeps, so the line limit alone
  // decides.
  for (int i = 9; i < 100; ++i) hundred += "l\n";
  EXPECT_TRUE(Parse(hundred));
  EXPECT_FALSE(Parse(hundred + "l\n"));
}

// ---- the alert drain over a real console session ----

class AlertDrain : public LegacyClient {
 protected:
  void SetUp() override {
    // Set before connecting, so the session's waits run on the fast clock from the start.
    plat::clock::set_scale(20);
    ASSERT_EQ(KpxConsoleConnect(&handle_, KPX_TRANSPORT_MODEM, ModemBoard::kNumber, nullptr, ModemBoard::kUser,
                                ModemBoard::kPassword, 1),
              0u);
  }
  void TearDown() override {
    // The handle is still null if the connection never came up, as TearDown also runs after a
    // failed SetUp. The session is ended here, before modem_ is destroyed, and the base TearDown
    // must still be called to restore the clock.
    if (handle_) KpxTerminateConnection(handle_);
    LegacyClient::TearDown();
  }
  // Sends the alerts from the board and makes sure the session holds them: a command's reply
  // comes after them on the line.
  void Alerts(const std::vector<std::pair<WORD, std::string>>& alerts) {
    for (const auto& [code, text] : alerts) modem_.Board().Alert(code, text);
    TemperatureRecord t;
    // A fatal failure here leaves only this helper, not the test that called it.
    ASSERT_TRUE(KpxConsoleGetTemperatures(handle_, &t));
  }
  std::vector<plat::eventlog::Record> Log() {
    std::vector<plat::eventlog::Record> records;
    // Reads from record 1, the start of the log. The result has to be 0 even when nothing was
    // logged, so an empty list is not mistaken for a failed read.
    EXPECT_EQ(plat::eventlog::read_records(net_.root(), 1, &records), 0u);
    return records;
  }

  // Built from net_, which as a base-class member exists before it and is destroyed after it.
  ModemBoard modem_{net_, kMachine};
  KpxConsoleHandle handle_ = nullptr;
};

TEST_F(AlertDrain, NothingWaitingGivesFalseAndLogsNothing) {
  // FALSE here means that no alert was waiting, not that something went wrong: no box appears.
  EXPECT_FALSE(DrainKpxAlerts(handle_));
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(boxes.empty());
}

TEST_F(AlertDrain, OrdinaryAlertsGoUnderTheAgentSourceInOrder) {
  std::string long_line(300, 'L');
  Alerts({{7, "Temperature high\nOn Board 45.0\n"}, {9, long_line}});
  EXPECT_TRUE(DrainKpxAlerts(handle_));
  EXPECT_FALSE(DrainKpxAlerts(handle_)) << "every alert was taken";
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].source, "KPX Agent Alert");
  EXPECT_EQ(log[0].event_type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[0].category, 0);
  EXPECT_EQ(log[0].event_id, 7u);
  // The first string is the text up to its first newline, the second the whole text with its
  // newlines.
  EXPECT_EQ(log[0].strings, (std::vector<std::string>{"Temperature high", "Temperature high\nOn Board 45.0\n"}));
  // The data is the whole 1000-byte buffer, although this text has only 31 characters. The string
  // built from it below stops at the first NUL.
  ASSERT_EQ(log[0].data.size(), 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].data.data())), "Temperature high\nOn Board 45.0\n");
  EXPECT_EQ(log[1].event_id, 9u);
  ASSERT_EQ(log[1].strings.size(), 2u);
  EXPECT_EQ(log[1].strings[0], std::string(255, 'L')) << "no newline: the whole text, at most 255";
  EXPECT_EQ(log[1].strings[1], long_line);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(AlertDrain, ForwardedEventsKeepTheBoardsSourceAndABadOneIsReportedAndSkipped) {
  // Code 0x4000 sends an alert through the forwarded-event parser. The first announces one string
  // and has none, so four alerts give one box and three log records, with the good ones still in
  // order.
  Alerts({{0x4000, ForwardedText("1", 0)},
          {0x4000, ForwardedText("2", 2, "\n\n")},
          {0x4000, ForwardedText("0", 0)},
          {5, "after\n"}});
  // Still TRUE with a bad alert among them, since the result tells that alerts were taken, not
  // that all were logged.
  EXPECT_TRUE(DrainKpxAlerts(handle_));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to parse alert.");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONERROR);
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].source, "MySource");
  // The id comes from the forwarded text, not from the alert's own code 0x4000.
  EXPECT_EQ(log[0].event_id, 1073741826u);
  EXPECT_EQ(log[0].category, 3);
  EXPECT_EQ(log[0].event_type, 2);
  EXPECT_EQ(log[0].strings, (std::vector<std::string>{"string 1", "string 2"}));
  ASSERT_EQ(log[0].data.size(), 1000u);
  // The parse has put a NUL where the first newline was, so only the first line reads back as a
  // string, unlike an ordinary alert, whose data keeps its whole text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].data.data())), "Forwarded")
      << "the buffer as the parse left it";
  EXPECT_EQ(log[1].source, "MySource");
  EXPECT_TRUE(log[1].strings.empty());
  EXPECT_EQ(log[2].source, "KPX Agent Alert");
  EXPECT_EQ(log[2].event_id, 5u);
}

}  // namespace
