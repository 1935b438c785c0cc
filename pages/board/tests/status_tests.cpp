// The status dialog's logic on a control table: the report's lines, the whole-state request to a
// stand-in of the server's pipe, the modem session's state command, and every failure.
#include "status_kpx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_test_support.h"
#include "plat/clock.h"

using namespace cfgkpx;
using namespace cfgkpx::test;

namespace {

// Labels in the order of the list's lines, each ending in the tab that parts it from the slot's
// text. Entry i belongs with entry i of kSlotOfLine, so the two tables must change together.
const std::vector<std::string> kLabels = {
    "Server Name:\t", "System Date:\t", "System Time:\t", "Battery Status:\t", "Power Source:\t", "Power Mode:\t",
    "BVX Hardware:\t", "BVX OS Version:\t", "BVX BIOS Version:\t", "BVX Restart Code:\t", "Server OS:\t",
    "Server Reset:\t", "Server Power Control:\t", "Server System Management Interrupt:\t", "Server I2C Support:\t",
    "Server Line Power Status:\t", "Server Keyboard Lock:\t", "Server Non-Maskable Interrupt:\t",
    "Server 3.3 Volts:\t", "Server Secure Mode:\t", "Server Cabinet Door Open:\t", "Server OS Version:\t",
    "Server Agent Version:\t", "Server BIOS Version:\t"};
const int kSlotOfLine[] = {23, 4, 5, 1, 2, 3, 6, 7, 8, 0, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 21};

// Each slot names its own number, so a line that reads the wrong slot shows which one it took.
KpxStateRecord NumberedRecord() {
  KpxStateRecord record = {};
  for (int slot = 0; slot < kKpxStateSlots; ++slot)
    std::snprintf(record.slots[slot], kKpxStateSlotSize, "slot %d", slot);
  return record;
}

// Builds the expected list from the two tables; the first line comes out as "Server Name:" with a
// tab and "slot 23".
std::vector<std::string> NumberedLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < kKpxStateSlots; ++i) lines.push_back(kLabels[i] + "slot " + std::to_string(kSlotOfLine[i]));
  return lines;
}

// The dialog logic writes to a ControlTable and its message boxes land in `boxes`, so no window is
// needed. Only the modem test opens a console session and changes the clock, and TearDown undoes
// both.
class Status : public ::testing::Test {
 protected:
  void TearDown() override {
    // This runs after the test body's locals are gone, so the ModemBoard no longer exists when the
    // session is ended.
    if (session.console) KpxTerminateConnection(session.console);
    plat::clock::set_scale(1);
  }
  // Fills the fixture's own session and also returns a copy. The 45-character user name is longer
  // than the request's field on purpose, to show the cut to 39.
  BoardSession Session(int mode) {
    session.machine = kMachine;
    session.mode = mode;
    session.user_name = std::string(45, 'u');
    session.password = "pw";
    return session;
  }
  std::vector<std::string> Lines() const { return controls.lines(status_id::kList); }

  plat::testkit::TempNet net_{kMachine};
  BoxRecorder recorder_;
  // Bound to a member of recorder_, so recorder_ has to stay declared above it.
  std::vector<Box>& boxes = recorder_.boxes;
  plat::ControlTable controls;
  BoardSession session;
};

TEST_F(Status, TheReportsLinesInTheirOrderEachSlotReadAtMost128Bytes) {
  StatusKPX dialog(controls, Session(MODE_NETWORK));
  dialog.FillStatusList(NumberedRecord());
  EXPECT_EQ(Lines(), NumberedLines());

  controls.clearLines(status_id::kList);
  dialog.FillStatusList(KpxStateRecord{});
  EXPECT_EQ(Lines(), kLabels) << "empty slots: labels with nothing after the tab";

  controls.clearLines(status_id::kList);
  // No byte here is zero, so a slot has no terminator and reading must stop at 128 by itself.
  // `after` follows the record so that a read running past the last slot would also meet "x" and
  // give a line that is too long.
  struct {
    KpxStateRecord record;
    char after[16];
  } full;
  std::memset(&full, 'x', sizeof full);
  dialog.FillStatusList(full.record);
  ASSERT_EQ(Lines().size(), 24u);
  for (int i = 0; i < kKpxStateSlots; ++i) EXPECT_EQ(Lines()[i], kLabels[i] + std::string(128, 'x'));
}

TEST_F(Status, NetworkModeAsksTheServerForTheWholeStateAndRefreshShowsItAgain) {
  LegacyServer server;
  server.Answer(LEGACY_GET_BOARD_STATE, StateReply(0, NumberedRecord()));
  StatusKPX dialog(controls, Session(MODE_NETWORK));
  ASSERT_TRUE(dialog.OnInitDialog());
  EXPECT_EQ(Lines(), NumberedLines());
  auto requests = server.Records();
  // The records were copied before the refreshes below, so the count of one belongs to the first
  // load alone.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, LEGACY_GET_BOARD_STATE);
  EXPECT_EQ(TextField(requests[0], 1), std::string(39, 'u'));
  EXPECT_EQ(TextField(requests[0], 2), "pw");
  EXPECT_TRUE(dialog.OnRefresh());
  EXPECT_TRUE(dialog.OnRefresh());
  EXPECT_EQ(Lines(), NumberedLines()) << "24 lines, not 48";
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Status, EachFailureSaysWhyAndEndsTheDialogBeforeTheListIsFilled) {
  struct Case {
    const char* name;
    int mode;
    std::optional<Reply> reply;  // none: no server
    const char* text;
  };
  // A reply of the wrong length is reported like a missing server, while a complete reply with a
  // non-zero code gives the plain text. The modem case needs no server, because Session() leaves
  // the console handle unset.
  const Case cases[] = {
      {"no server", MODE_NETWORK, std::nullopt, "Unable to get status (Cannot connect)."},
      {"refused", MODE_NETWORK, StateReply(1, NumberedRecord()), "Unable to get status."},
      {"short reply", MODE_NETWORK, StateReply(0, NumberedRecord(), kLegacyRequestSize),
       "Unable to get status (Cannot connect)."},
      {"no console session", MODE_MODEM, std::nullopt, "Unable to get status"},
  };
  for (const Case& c : cases) {
    // Lives for one case only, so a server from an earlier case cannot answer for a later one.
    std::optional<LegacyServer> server;
    if (c.reply) server.emplace().Answer(LEGACY_GET_BOARD_STATE, *c.reply);
    plat::ControlTable table;
    boxes.clear();
    StatusKPX dialog(table, Session(c.mode));
    EXPECT_FALSE(dialog.OnInitDialog()) << c.name;
    EXPECT_TRUE(table.lines(status_id::kList).empty()) << c.name;
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0].text, c.text) << c.name;
    EXPECT_EQ(boxes[0].caption, "ERROR");
    EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
  }

  // A refresh that fails has emptied the list first.
  std::optional<LegacyServer> server;
  server.emplace().Answer(LEGACY_GET_BOARD_STATE, StateReply(0, NumberedRecord()));
  StatusKPX dialog(controls, Session(MODE_NETWORK));
  ASSERT_TRUE(dialog.OnInitDialog());
  // The server goes away between the load and the refresh, which makes the same dialog fail after
  // it has already filled its list.
  server.reset();
  EXPECT_FALSE(dialog.OnRefresh());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Status, ModemModeAsksThePagesConsoleSession) {
  plat::clock::set_scale(20);
  ModemBoard modem(net_, kMachine);
  // Called for its effect on the fixture's session. The connect below then stores its handle in
  // that session, and it must do so before the dialog receives it.
  Session(MODE_MODEM);
  ASSERT_EQ(KpxConsoleConnect(&session.console, KPX_TRANSPORT_MODEM, ModemBoard::kNumber, nullptr, ModemBoard::kUser,
                              ModemBoard::kPassword, 1),
            0u);
  StatusKPX dialog(controls, session);
  ASSERT_TRUE(dialog.OnInitDialog());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 24u);
  // Checks the first line, the restart code and the last two, the places where kSlotOfLine departs
  // from a plain run.
  EXPECT_EQ(lines[0], "Server Name:\tSERVER1");
  EXPECT_EQ(lines[9], "BVX Restart Code:\t0");
  EXPECT_EQ(lines[22], "Server Agent Version:\t1.0");
  EXPECT_EQ(lines[23], "Server BIOS Version:\t4.02");
  EXPECT_TRUE(boxes.empty());
}

}  // namespace
