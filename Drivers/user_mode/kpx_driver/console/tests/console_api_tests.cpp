// The console API and its commands against the board's console firmware: connect and login,
// their failures, terminate, handles, error texts, every command's line at the board and every
// reply parsed into its record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_rig.h"
#include "modem_rig.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

namespace {

using boardsim::ConsoleFaults;
using consoletest::kPassword;
using consoletest::kUser;
using consoletest::SettledThreadCount;
using consoletest::ThreadCount;

// Chooses how the fixture reaches a board; the suites at the end of the file run the same test
// bodies once for each kind.
enum class RigKind { kMemory, kModem, kLocal };

// Only the local rig needs net, because its simulated board serves the device under that net's
// root. The caller owns the rig.
std::unique_ptr<consoletest::Rig> MakeRig(RigKind kind, const plat::testkit::TempNet& net) {
  switch (kind) {
    case RigKind::kMemory: return std::make_unique<consoletest::MemoryRig>();
    case RigKind::kModem: return std::make_unique<consoletest::ModemRig>();
    case RigKind::kLocal: return std::make_unique<consoletest::LocalRig>(net);
  }
  return nullptr;
}

// Gives each test a fresh rig and at most one open session in handle_. The two baselines let a
// test count only its own threads and command lines, whatever the rig did while it was being
// built.
class ConsoleApiTest : public ::testing::TestWithParam<RigKind> {
 protected:
  // Applies to the plat clock, which the tests read through plat::GetTickCount. SettledThreadCount
  // waits on std::chrono::steady_clock instead, so its limit is in real time.
  static constexpr double kScale = 20;

  void SetUp() override {
    plat::clock::set_scale(kScale);
    rig_ = MakeRig(GetParam(), net_);
    // Both baselines are taken after the rig is built. The local rig runs a warm-up session during
    // its construction, so its threads belong to the baseline and its logout must not appear in
    // Lines().
    threads_before_ = ThreadCount();
    executed_before_ = fw().Executed().size();
  }
  void TearDown() override {
    // The session goes before the rig: the memory rig's transport belongs to the session, yet
    // locks the rig's mutex and calls its firmware. This also cleans up after a test that a fatal
    // assertion ended early.
    if (handle_) KpxTerminateConnection(handle_);
    rig_.reset();
    plat::clock::set_scale(1);
  }
  boardsim::BoardConsole& fw() { return rig_->Firmware(); }
  void Connect() {
    ASSERT_EQ(rig_->Connect(&handle_, kUser, kPassword), 0u);
    ASSERT_NE(handle_, nullptr);
  }
  void Terminate() {
    KpxTerminateConnection(handle_);
    // Cleared so that TearDown does not terminate the same handle a second time.
    handle_ = nullptr;
  }
  // The command lines the board ran in this test, logins left out.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines, executed = fw().Executed();
    // rfind with position 0 matches only at the start of the string, so just the lines beginning
    // with "login " are dropped; a "logout" stays in the list.
    for (std::size_t i = executed_before_; i < executed.size(); ++i)
      if (executed[i].rfind("login ", 0) != 0) lines.push_back(executed[i]);
    return lines;
  }
  // Adds to the faults already set rather than replacing them, so several forced statuses can be
  // in effect together. SetFaults({}) is what clears them.
  void ForceStatus(const std::string& words, WORD status) {
    ConsoleFaults f = fw().Faults();
    f.statuses.push_back({words, status});
    fw().SetFaults(f);
  }

  plat::testkit::TempNet net_{"HOST"};  // before the board: its firmware thread reads the clock
  std::unique_ptr<consoletest::Rig> rig_;
  KpxConsoleHandle handle_ = nullptr;
  int threads_before_ = 0;
  std::size_t executed_before_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Connect, login and terminate

TEST_P(ConsoleApiTest, ConnectLogsInAndTerminateLogsOutAndEndsEveryThread) {
  Connect();
  EXPECT_TRUE(fw().LoggedIn());
  EXPECT_EQ(KpxGetLastError(handle_), 0u);
  // An open session runs threads of its own, so the count must rise here and fall back to the
  // baseline after Terminate.
  EXPECT_GT(ThreadCount(), threads_before_);
  Terminate();
  EXPECT_FALSE(fw().LoggedIn());
  EXPECT_EQ(fw().Executed().back(), "logout");
  EXPECT_EQ(SettledThreadCount(threads_before_), threads_before_);
}

TEST_P(ConsoleApiTest, LoginFailuresGiveTheirCodesAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    ConsoleFaults faults;
    const char* password;
    DWORD error;
    DWORD min_ms, max_ms;  // clock time the connect took
  };
  ConsoleFaults busy, silent, none;
  busy.busy = true;
  silent.silent = true;
  // Two rows share KPX_ERROR_NO_PROMPT, so the times matter as well: the silent board must use up
  // the session's whole time-out, while the other two failures must come within 15 seconds of
  // clock time.
  const Case cases[] = {
      {"wrong password", none, "wrong", KPX_ERROR_LOGIN_REJECTED, 0, 15000},
      {"busy prompt", busy, kPassword, KPX_ERROR_NO_PROMPT, 0, 15000},
      {"no prompt", silent, kPassword, KPX_ERROR_NO_PROMPT, ConsoleSession::kTimeout, ConsoleSession::kTimeout + 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw().SetFaults(c.faults);
    KpxConsoleHandle h = reinterpret_cast<KpxConsoleHandle>(&h);  // overwritten with NULL
    DWORD start = plat::GetTickCount();
    EXPECT_EQ(rig_->Connect(&h, kUser, c.password), c.error);
    DWORD took = plat::GetTickCount() - start;
    EXPECT_EQ(h, nullptr);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    // Checked inside the loop so that a thread left running is reported under the case that left
    // it, before the next connect starts.
    EXPECT_EQ(SettledThreadCount(threads_before_), threads_before_);
  }
}

TEST_P(ConsoleApiTest, ALaterLoginThatIsRefusedLeavesB002InTheHandle) {
  Connect();
  // The board prompts again (as after a logout); the new login is refused.
  fw().SendMessage(CONSOLE_MSG_REPLY, boardsim::StatusTextBody(0, kpxconsole::kLoginPrompt));
  // Unlike a refusal during connect, which returns KPX_ERROR_LOGIN_REJECTED and a null handle,
  // this one keeps the session alive and stores its code in the handle. That is why the same
  // handle can log in again below.
  EXPECT_FALSE(KpxConsoleLogin(handle_, kUser, "wrong"));
  EXPECT_EQ(KpxGetLastError(handle_), KPX_ERROR_LOGIN);
  fw().SendMessage(CONSOLE_MSG_REPLY, boardsim::StatusTextBody(0, "Welcome\n"));  // skipped
  fw().SendMessage(CONSOLE_MSG_REPLY, boardsim::StatusTextBody(0, kpxconsole::kLoginPrompt));
  // Succeeds only if the login reads past the "Welcome" reply and answers the prompt behind it.
  EXPECT_TRUE(KpxConsoleLogin(handle_, kUser, kPassword));
}

TEST_P(ConsoleApiTest, TerminateIsBoundedWhenTheBoardNeverAnswers) {
  Connect();
  ConsoleFaults mute;
  mute.mute = true;
  // The fault is set only after the login, so it is the logout sent by Terminate that goes
  // unanswered.
  fw().SetFaults(mute);
  DWORD start = plat::GetTickCount();
  Terminate();
  DWORD took = plat::GetTickCount() - start;
  EXPECT_GE(took, 2 * ConsoleSession::kTimeout - 1000);  // the logout's acknowledgement, then its answer
  EXPECT_LT(took, 2 * ConsoleSession::kTimeout + 20000);
  EXPECT_EQ(SettledThreadCount(threads_before_), threads_before_);
}

TEST_P(ConsoleApiTest, HandlesAreCheckedAgainstTheLiveOnes) {
  // Without a place to store the handle the call is refused as a bad parameter, before any
  // question of transport arises.
  EXPECT_EQ(KpxConsoleConnect(nullptr, 0, nullptr, nullptr, kUser, kPassword, 0), KPX_ERROR_INVALID_PARAMETER);
  KpxConsoleHandle h = nullptr;
  plat::SetLastError(KPX_ERROR_TIMEOUT);  // stale: a failing step that sets no code gives 0xB001
  // CreateTransport knows types 0 and 2 only, so type 1 yields no transport and the connect cannot
  // start.
  EXPECT_EQ(KpxConsoleConnect(&h, 1, nullptr, nullptr, kUser, kPassword, 0), KPX_ERROR_CONNECTING);
  EXPECT_EQ(h, nullptr);
  // Type 0 is the local transport; asking it to wait for a call must fail with the wait's own
  // code, not the connect's.
  EXPECT_EQ(KpxWaitForConnection(&h, 0, nullptr, kUser, kPassword, nullptr, 0), KPX_ERROR_WAIT_CONNECTION);
  EXPECT_EQ(SettledThreadCount(threads_before_), threads_before_);

  Connect();
  KpxConsoleHandle ended = handle_;
  Terminate();
  int not_a_handle[4] = {};
  // Three kinds of bad handle: null, one already terminated, and a pointer that never was a
  // handle. Each call must refuse them by looking the pointer up among the live sessions, since
  // the terminated one may no longer be readable.
  for (KpxConsoleHandle bad : {KpxConsoleHandle{}, ended, reinterpret_cast<KpxConsoleHandle>(not_a_handle)}) {
    EXPECT_EQ(KpxGetLastError(bad), KPX_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KpxConsoleLogin(bad, kUser, kPassword));
    EXPECT_FALSE(KpxConsoleResetServer(bad));
    TemperatureRecord t;
    EXPECT_FALSE(KpxConsoleGetTemperatures(bad, &t));
    DWORD code;
    char text[1000];
    EXPECT_FALSE(KpxConsoleGetAlert(bad, &code, text, 0));
    KpxTerminateConnection(bad);  // does nothing
  }
  // The calls, KpxTerminateConnection among them, must not have written through the foreign
  // pointer.
  EXPECT_EQ(not_a_handle[0], 0);
}

TEST(ConsoleErrorText, EveryCodeHasItsText) {
  // The last two rows lie outside the known codes: 0xB00D is one past the last text, and 87 shows
  // that the fallback prints the code in hexadecimal, as 0x57.
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {0, "No Error Created"},
      {0xAFFF, "Could not find a machine with a modem"},
      {0xB000, "Error allocating memory"},
      {0xB001, "Error connecting to the console"},
      {0xB002, "Error logging in after connection"},
      {0xB003, "Error, timedout waiting for a message"},
      {0xB004, "Do command failed"},
      {0xB005, "Error the commport is closed"},
      {0xB006, "Timed out waiting for a message from BVX"},
      {0xB007, "An invalid parameter was passed to a function"},
      {0xB008, "Timedout waiting for a Command Result"},
      {0xB009, "Error Creating Named pipe of Specifed Machine"},
      {0xB00A, "Error Transmitting Data"},
      {0xB00B, "Error in Protocol"},
      {0xB00C, "BVX Login attempted in multiple threads."},
      {0xB00D, "Error Not Found: ErrorCode = 0xB00D"},
      {87, "Error Not Found: ErrorCode = 0x57"},
  };
  for (const Case& c : cases) EXPECT_STREQ(MapKpxErrorToText(c.code), c.text);
  // The not-found text is the calling thread's own.
  const char* mine = MapKpxErrorToText(0xB00D);
  // The other thread formats a different unknown code and is joined before the check, so with a
  // buffer shared between threads mine would now read 0xABCD.
  std::thread([] { MapKpxErrorToText(0xABCD); }).join();
  EXPECT_STREQ(mine, "Error Not Found: ErrorCode = 0xB00D");
}

// ---------------------------------------------------------------------------------------------
// Commands

TEST_P(ConsoleApiTest, EachCommandSendsItsExactLine) {
  Connect();
  // The server is switched off first so that the first row, a power-up, meets a server that is
  // off. The rows share one session and run in table order.
  fw().Update([](boardsim::ConsoleBoardState& s) { s.server_powered = false; });
  struct Case {
    // A plain function pointer is enough: the lambdas below capture nothing, so they convert to it
    // while fixing the second argument of the update call.
    BOOL (*call)(KpxConsoleHandle);
    const char* line;
  } cases[] = {
      {KpxConsolePowerupServer, "powerup server"},
      {KpxConsoleResetServer, "reset server"},
      {KpxConsoleRebootServer, "reboot server"},
      {KpxConsolePowerdownServer, "powerdown server"},
      {KpxConsoleResetKpx, "reset bvx"},
      {KpxConsoleRebootKpx, "reboot bvx"},
      {[](KpxConsoleHandle h) { return KpxConsoleUpdateKpxSoftware(h, 0); }, "update bios"},
      {[](KpxConsoleHandle h) { return KpxConsoleUpdateKpxSoftware(h, 1); }, "update application"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call(handle_)) << c.line;
    EXPECT_EQ(KpxGetLastError(handle_), 0u) << c.line;
    expected.push_back(c.line);
  }
  // 2 is neither of the two update kinds used above. The refusal leaves the handle's error at 0,
  // unlike a refusal by the board, which sets KPX_ERROR_COMMAND_FAILED.
  EXPECT_FALSE(KpxConsoleUpdateKpxSoftware(handle_, 2));  // nothing sent
  EXPECT_EQ(KpxGetLastError(handle_), 0u);
  EXPECT_EQ(Lines(), expected);
}

TEST_P(ConsoleApiTest, StatusesDecideSuccessAndARefusalSetsB004) {
  Connect();
  // What counts as success depends on the command, not on the status alone: 3413 passes for a
  // power-down but fails for a power-up, while 3411 passes for both.
  struct Case {
    BOOL (*call)(KpxConsoleHandle);
    const char* words;
    WORD status;
    BOOL result;
  } cases[] = {
      {KpxConsolePowerdownServer, "powerdown server", 3403, TRUE},
      {KpxConsolePowerdownServer, "powerdown server", 3404, TRUE},
      {KpxConsolePowerdownServer, "powerdown server", 3411, TRUE},
      {KpxConsolePowerdownServer, "powerdown server", 3413, TRUE},
      {KpxConsolePowerdownServer, "powerdown server", 3414, TRUE},
      {KpxConsolePowerdownServer, "powerdown server", 3405, FALSE},
      {KpxConsolePowerdownServer, "powerdown server", 3410, FALSE},
      {KpxConsolePowerupServer, "powerup server", 3406, TRUE},
      {KpxConsolePowerupServer, "powerup server", 3411, TRUE},
      {KpxConsolePowerupServer, "powerup server", 3412, TRUE},
      {KpxConsolePowerupServer, "powerup server", 3416, TRUE},
      {KpxConsolePowerupServer, "powerup server", 3418, TRUE},
      {KpxConsolePowerupServer, "powerup server", 3413, FALSE},
      {KpxConsolePowerupServer, "powerup server", 1, FALSE},
      {KpxConsoleRebootServer, "reboot server", 3408, FALSE},
      {KpxConsoleResetServer, "reset server", 3400, FALSE},
      {KpxConsoleResetKpx, "reset bvx", 3407, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words) + " " + std::to_string(c.status));
    // Built anew for each row, so the status forced by the row before is no longer in effect.
    ConsoleFaults f;
    f.statuses = {{c.words, c.status}};
    fw().SetFaults(f);
    plat::SetLastError(KPX_ERROR_TIMEOUT);  // stale: must not reach the handle
    EXPECT_EQ(c.call(handle_), c.result);
    // The rows share one handle, so a successful row after a failed one also shows that success
    // resets the stored error to 0.
    EXPECT_EQ(KpxGetLastError(handle_), c.result ? 0u : static_cast<DWORD>(KPX_ERROR_COMMAND_FAILED));
  }
}

TEST_P(ConsoleApiTest, TemperaturesAndVoltagesAreParsedExactly) {
  Connect();
  fw().Update([](boardsim::ConsoleBoardState& s) {
    // Values that binary floating point would get wrong: 4.35 * 100 comes out just below 435 and
    // 0.29 * 100 just below 29, so truncating the products would give 434 and 28.
    s.voltages[0].reading = 4.35;
    s.voltages[1].reading = -5.10;
    s.voltages[3].reading = -12.05;
    s.voltages[4].reading = 0.29;
  });
  TemperatureRecord t;
  ASSERT_TRUE(KpxConsoleGetTemperatures(handle_, &t));
  EXPECT_EQ(std::vector<LONG>(t.values, t.values + 4), (std::vector<LONG>{253, 300, 270, 315}));
  VoltageRecord v;
  ASSERT_TRUE(KpxConsoleGetVoltages(handle_, &v));
  EXPECT_EQ(std::vector<LONG>(v.values, v.values + 5), (std::vector<LONG>{435, -510, 1205, -1205, 29}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"get temperature", "get voltage"}));
}

TEST_P(ConsoleApiTest, AlertThresholdsReadIntoTheirPlacesAndWriteBackUnchanged) {
  Connect();
  TemperatureAlertRecord t;
  ASSERT_TRUE(KpxConsoleGetTemperatureAlerts(handle_, &t));
  // Lower, upper, rate, rising start, bias of each sensor, from three replies.
  EXPECT_EQ(std::vector<LONG>(t.values, t.values + 10),
            (std::vector<LONG>{50, 400, 20, 350, 0, 50, 450, 20, 380, 0}));
  VoltageAlertRecord v;
  // The record holds a lower and an upper limit for each voltage in hundredths, ordered by value
  // and not by magnitude: for the second one -525 is the lower limit and -475 the upper.
  ASSERT_TRUE(KpxConsoleGetVoltageAlerts(handle_, &v));
  EXPECT_EQ(std::vector<LONG>(v.values, v.values + 10),
            (std::vector<LONG>{475, 525, -525, -475, 1140, 1260, -1260, -1140, 314, 346}));

  ASSERT_TRUE(KpxConsoleSetTemperatureAlerts(handle_, &t));
  ASSERT_TRUE(KpxConsoleSetVoltageAlerts(handle_, &v));
  // The setters regroup the records by command. The upper voltage line takes values 1, 3, 5, 7 and
  // 9, the lower line the even ones; the shutdown line repeats the temperatures' upper limits, and
  // the rising line pairs rate and start for each sensor. Doubled blanks are padding: 50 at one
  // digit and width 4 prints as " 5.0".
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "get temperature alerts",
                         "get temperature rising alert start",
                         "get temperature bias",
                         "get voltage alerts",
                         "set temperature shutdown 40.0 45.0",
                         "set temperature upper alert 40.0 45.0",
                         "set temperature lower alert  5.0  5.0",
                         "set temperature rising alert  2.0 35.0  2.0 38.0",
                         "set temperature bias  0.0  0.0",
                         "set voltage upper alert  5.25 -4.75 12.60 -11.40  3.46",
                         "set voltage lower alert  4.75 -5.25 11.40 -12.60  3.14",
                     }));
  // Read back, nothing has drifted.
  TemperatureAlertRecord t2;
  VoltageAlertRecord v2;
  // These read the thresholds that the setters have just written, so a rounding step in either
  // direction would show up in the comparison below.
  ASSERT_TRUE(KpxConsoleGetTemperatureAlerts(handle_, &t2));
  ASSERT_TRUE(KpxConsoleGetVoltageAlerts(handle_, &v2));
  EXPECT_EQ(std::memcmp(&t, &t2, sizeof t), 0);
  EXPECT_EQ(std::memcmp(&v, &v2, sizeof v), 0);
}

TEST_P(ConsoleApiTest, SettersStopAtTheFirstFailingLine) {
  Connect();
  TemperatureAlertRecord t{{50, 400, 20, 350, 0, 50, 450, 20, 380, 0}};
  // This is the third of the five temperature lines, so the first two have already reached the
  // board. The expected list shows that the last two are not sent and that nothing is sent to undo
  // the earlier ones.
  ForceStatus("set temperature lower alert", 3801);
  EXPECT_FALSE(KpxConsoleSetTemperatureAlerts(handle_, &t));
  EXPECT_EQ(KpxGetLastError(handle_), KPX_ERROR_COMMAND_FAILED);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"set temperature shutdown 40.0 45.0",
                                               "set temperature upper alert 40.0 45.0",
                                               "set temperature lower alert  5.0  5.0"}));
  // ForceStatus only adds, so the temperature fault is removed before the next one is set.
  fw().SetFaults({});
  VoltageAlertRecord v{{475, 525, -525, -475, 1140, 1260, -1260, -1140, 314, 346}};
  ForceStatus("set voltage upper alert", 3801);
  EXPECT_FALSE(KpxConsoleSetVoltageAlerts(handle_, &v));
  // Had the setter gone on after the refusal, the last line would be the lower alert.
  EXPECT_EQ(Lines().back(), "set voltage upper alert  5.25 -4.75 12.60 -11.40  3.46");
}

TEST_P(ConsoleApiTest, QueriesWithShortRepliesGiveZerosAndEmptySlots) {
  Connect();
  ForceStatus("get temperature", 0);  // a reply with nothing but its heading
  TemperatureRecord t;
  // A nonzero fill, so the zeros expected below can only have been written by the getter.
  std::memset(&t, 0x55, sizeof t);
  ASSERT_TRUE(KpxConsoleGetTemperatures(handle_, &t));
  EXPECT_EQ(std::vector<LONG>(t.values, t.values + 4), (std::vector<LONG>(4, 0)));
  // The command sent is "get voltage alerts"; the forced words match its beginning.
  ForceStatus("get voltage", 0);
  VoltageAlertRecord v;
  std::memset(&v, 0x55, sizeof v);
  ASSERT_TRUE(KpxConsoleGetVoltageAlerts(handle_, &v));
  EXPECT_EQ(std::vector<LONG>(v.values, v.values + 10), (std::vector<LONG>(10, 0)));
}

TEST_P(ConsoleApiTest, StateSlotsAreFoundByLabelAndCutAt127Characters) {
  Connect();
  const std::string long_name(200, 'N');
  fw().Update([&](boardsim::ConsoleBoardState& s) {
    // erase returns the element after the removed one, so the iterator advances by itself only
    // when nothing was erased.
    for (auto it = s.board_state.begin(); it != s.board_state.end();) {
      if (it->first == "\tAgent Version:") it = s.board_state.erase(it);
      else ++it;
    }
    for (auto& [label, value] : s.board_state)
      if (label == "\tServer Name:") value = long_name;
  });
  KpxStateRecord state;
  // Filled with a byte other than NUL, so the check of byte 127 in every slot proves that the
  // getter wrote there, even in slots whose text is a single character.
  std::memset(&state, 'x', sizeof state);
  ASSERT_TRUE(KpxConsoleGetKpxState(handle_, &state));
  EXPECT_STREQ(state.slots[0], "0");
  EXPECT_STREQ(state.slots[10], "SUPPORTED");
  EXPECT_STREQ(state.slots[11], "SUPPORTED");
  EXPECT_STREQ(state.slots[20], "3.51");
  EXPECT_STREQ(state.slots[21], "4.02");
  EXPECT_STREQ(state.slots[22], "");  // its label is missing
  // A slot holds 128 bytes, so 127 of the 200 characters fit beside the NUL.
  EXPECT_EQ(std::string(state.slots[23]), long_name.substr(0, 127));
  for (int slot = 0; slot < kKpxStateSlots; ++slot) EXPECT_EQ(state.slots[slot][127], '\0') << slot;

  int values[4] = {};
  // The call fills parallel arrays: entry i has its number in values[i] and its three texts in
  // t1[i], t2[i] and t3[i], each pointing at a buffer of 997 bytes here.
  char texts[3][4][997] = {};
  char* t1[4] = {texts[0][0], texts[0][1], texts[0][2], texts[0][3]};
  char* t2[4] = {texts[1][0], texts[1][1], texts[1][2], texts[1][3]};
  char* t3[4] = {texts[2][0], texts[2][1], texts[2][2], texts[2][3]};
  // Starts at a value no count can have. The capacity passed is 4, so the 2 expected below is the
  // number of entries found and not the room offered.
  int count = -1;
  ASSERT_TRUE(KpxConsoleGetSystemState(handle_, values, t1, t2, t3, 4, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(values[1], 2);
  EXPECT_STREQ(t1[1], "Agent");
  EXPECT_STREQ(t2[1], "Running");
  EXPECT_STREQ(t3[1], "Normal");
}

TEST_P(ConsoleApiTest, SettingsCarryTheLineSettingsAndRefuseControlCharacters) {
  Connect();
  // A null init string is sent as "AT", and so is the empty one of the pager call below. The line
  // settings are joined as speed, parity, data bits, slash, stop bits and the last character:
  // 9600, 'N', 8, 1, 'H' become 9600N8/1H.
  EXPECT_TRUE(KpxConsoleSetAutoAnswer(handle_, nullptr, 8, 9600, 'N', 1, 'H'));
  EXPECT_TRUE(KpxConsoleSetConsole(handle_, "5551234", "ATZ", 8, 2400, 'E', 2, 'X'));
  EXPECT_TRUE(KpxConsoleSetPager(handle_, "5559876", "", 7, 1200, 'O', 1, 'N', "A", "B", "C"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"set autoanswer AT 9600N8/1H", "set console 5551234 ATZ 2400E8/2X",
                                               "set pager 5559876 AT 1200O7/1N A B C"}));
  EXPECT_EQ(fw().State().autoanswer, "AT 9600N8/1H");

  // One character over the longest init string accepted.
  const std::string long_init(256, 'A');
  struct Case {
    const char* name;
    // Holds the result of a call made while the table is being built. Initializers run from top to
    // bottom, so all four calls are over before the loop, and the error read after it was left by
    // the last row.
    BOOL result;
  } cases[] = {
      {"line end in a number", KpxConsoleSetConsole(handle_, "555\nreboot server", "AT", 8, 9600, 'N', 1, 'H')},
      {"control character in a text", KpxConsoleSetPager(handle_, "5", "AT", 8, 9600, 'N', 1, 'H', "A\r", "B", "C")},
      {"init string over 255", KpxConsoleSetAutoAnswer(handle_, long_init.c_str(), 8, 9600, 'N', 1, 'H')},
      {"blank parity", KpxConsoleSetAutoAnswer(handle_, "AT", 8, 9600, ' ', 1, 'H')},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.result) << c.name;
  }
  EXPECT_EQ(KpxGetLastError(handle_), KPX_ERROR_INVALID_PARAMETER);
  // Still the three lines from the accepted calls. The number with a line end carries the words of
  // another command behind it, and those must not reach the board either.
  EXPECT_EQ(Lines().size(), 3u);  // none of them was sent
}

TEST_P(ConsoleApiTest, AlertsComeOldestFirst) {
  Connect();
  DWORD code = 0;
  char text[1000];
  DWORD start = plat::GetTickCount();
  // With a wait of 0 an empty queue gives FALSE at once. Having no alert is not an error, so the
  // handle's code stays 0.
  EXPECT_FALSE(KpxConsoleGetAlert(handle_, &code, text, 0));
  EXPECT_LT(plat::GetTickCount() - start, 5000u);
  EXPECT_EQ(KpxGetLastError(handle_), 0u);

  // The higher code is sent first, so the order checked below is that of arrival and not of the
  // codes.
  fw().Alert(0x4000, "first\n");
  fw().Alert(7, "second\n");
  ASSERT_TRUE(KpxConsoleGetAlert(handle_, &code, text, 5000));
  EXPECT_EQ(code, 0x4000u);
  EXPECT_STREQ(text, "first\n");
  ASSERT_TRUE(KpxConsoleGetAlert(handle_, &code, text, 5000));
  EXPECT_EQ(code, 7u);
  EXPECT_STREQ(text, "second\n");
  // Each alert is handed out once: after two successful calls the queue is empty again.
  EXPECT_FALSE(KpxConsoleGetAlert(handle_, &code, text, 0));

  // One that arrives while the call waits is taken.
  std::thread later([&] {
    plat::Sleep(1000);
    fw().Alert(9, "late\n");
  });
  // An EXPECT and not an ASSERT: returning from the test before the join would destroy a joinable
  // thread, which ends the process.
  EXPECT_TRUE(KpxConsoleGetAlert(handle_, &code, text, 20000));
  later.join();
  EXPECT_EQ(code, 9u);
}

TEST_P(ConsoleApiTest, ALinkThatEndsFailsCommandsWithB005UntilTerminated) {
  Connect();
  ConsoleFaults f;
  f.withhold_acks = true;
  fw().SetFaults(f);
  // The command's packet is never acknowledged: after its resends the session gives the link up
  // (its reply still comes, the next command's packet waits for that acknowledgement).
  for (int i = 0; i < 10 && KpxGetLastError(handle_) != KPX_ERROR_COMM_CLOSED; ++i) KpxConsoleResetServer(handle_);
  // The loop above stops at this code or after ten commands, so this check tells which of the two
  // happened.
  EXPECT_EQ(KpxGetLastError(handle_), KPX_ERROR_COMM_CLOSED);
  EXPECT_STREQ(MapKpxErrorToText(KpxGetLastError(handle_)), "Error the commport is closed");
  // Terminating must also work on a session whose link has already ended, and must still end its
  // threads.
  Terminate();
  EXPECT_EQ(SettledThreadCount(threads_before_), threads_before_);
}

// Each instantiation runs every TEST_P above under its own name prefix, so one transport can be
// selected with a test filter. The memory rig passes its own transport factory to
// kpxconsole::Connect, whereas the local rig goes through KpxConsoleConnect.
INSTANTIATE_TEST_SUITE_P(Memory, ConsoleApiTest, ::testing::Values(RigKind::kMemory));
INSTANTIATE_TEST_SUITE_P(Modem, ConsoleApiTest, ::testing::Values(RigKind::kModem));
// Through the board API, the shared queues, the board reader and writer, the board device and
// the console firmware.
INSTANTIATE_TEST_SUITE_P(WholeStack, ConsoleApiTest, ::testing::Values(RigKind::kLocal));

}  // namespace
