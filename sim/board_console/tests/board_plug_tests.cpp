// The console installed in the board simulator, spoken to through the board device as the host
// does: link packets in messages 22, the console's packets back in messages 60.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KpxBuilders.h"
#include "KpxMessage.h"
#include "boardsim/board.h"
#include "boardsim/board_console_firmware.h"
#include "kpxproto.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/io.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

namespace {

using Bytes = std::vector<BYTE>;

// One overlapped handle on the board device; every read and write is bounded.
class Device {
 public:
  Device() {
    // The overlapped flag lets reads and writes return before they are done, which is what allows
    // Finish to put a time limit on them.
    handle_ = plat::CreateFile("\\\\.\\KPX", plat::GENERIC_READ | plat::GENERIC_WRITE,
                               plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
                               plat::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle_, plat::INVALID_HANDLE_VALUE);
    // Manual-reset and initially unsignalled: the wait in Finish must leave it set, because
    // GetOverlappedResult may wait on the same event afterwards.
    event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    o_.hEvent = event_;
  }
  ~Device() {
    plat::CloseHandle(handle_);
    plat::CloseHandle(event_);
  }
  // Sends one message 22 carrying `payload`.
  bool ToConsole(const Bytes& payload) {
    KpxMessage m(KpxMsg::ConsoleToBoard);
    std::memcpy(m.Payload(0), payload.data(), payload.size());
    m.SetLength(static_cast<WORD>(payload.size()));
    return Write(m);
  }
  bool Write(const KpxMessage& m) {
    // A pending write still uses these bytes after WriteFile returns. Finish comes back only when
    // the operation is over, so a local buffer lives long enough.
    auto wire = m.Wire();
    DWORD done = 0;
    return Finish(plat::WriteFile(handle_, wire.data(), static_cast<DWORD>(wire.size()), &done, &o_), &done);
  }
  // The payload of the next message 60, within 10 s.
  std::optional<Bytes> FromConsole() {
    // Messages with other ids are dropped and the read is repeated, each read with its own 10 s
    // limit.
    for (;;) {
      Bytes buffer(1004);
      DWORD got = 0;
      if (!Finish(plat::ReadFile(handle_, buffer.data(), 1004, &got, &o_), &got)) return std::nullopt;
      buffer.resize(got);
      KpxMessage m = KpxMessage::FromBytes(buffer);
      if (m.GetId() != KpxMsg::ConsoleFromBoard) continue;
      return Bytes(m.Payload(0), m.Payload(0) + m.GetLength());
    }
  }

 private:
  bool Finish(BOOL started, DWORD* transferred) {
    // A false start with ERROR_IO_PENDING means the operation is under way; any other error means
    // there is nothing to wait for.
    if (!started && plat::GetLastError() != plat::ERROR_IO_PENDING) return false;
    if (plat::WaitForSingleObject(event_, 10000) == plat::WAIT_TIMEOUT) {
      plat::CancelIo(handle_);
      // Cancelling only asks for the end. Waiting here keeps o_ and the caller's local buffer
      // alive until the operation has really let go of them.
      plat::GetOverlappedResult(handle_, &o_, transferred, TRUE);
      return false;
    }
    return plat::GetOverlappedResult(handle_, &o_, transferred, TRUE) != FALSE;
  }

  HANDLE handle_;
  HANDLE event_;
  // Shared by reads and writes, so only one operation may be outstanding; Finish ends each one
  // before the next starts.
  plat::OVERLAPPED o_{};
};

// Puts the whole message into a single packet. The console acknowledges it in a packet of its own
// before it answers, so callers read twice after sending one.
Bytes HostPacket(BYTE sequence, WORD type, const Bytes& body) {
  Bytes m = boardsim::ConsoleMessageBytes(type, body);
  return boardsim::LinkPacket(CONSOLE_PACKET_DATA_ACK, sequence, static_cast<WORD>(m.size()), 1, m.data(),
                              static_cast<WORD>(m.size()));
}

// The message carried by a board packet, after acknowledging it.
Bytes Message(Device& device, const Bytes& packet) {
  EXPECT_TRUE(CheckPacket(packet.data(), packet.size()));
  // Byte 1 of a packet is its sequence number, which the acknowledgement repeats.
  EXPECT_TRUE(device.ToConsole({CONSOLE_PACKET_ACK, packet[1]}));
  // Strips the 12 bytes in front of the message and the 2 behind it: a 40-byte packet yields 26
  // bytes. Byte 0 of the result is compared with the message type, and text starts at offset 8.
  return Bytes(packet.begin() + 12, packet.end() - 2);
}

// A new session (attention, prompt) and one login: the console's answer, or 0 when none came.
BYTE LogIn(Device& device, const std::string& user, const std::string& password) {
  // The attention starts over even after an accepted login, so the test can call this repeatedly
  // on one device.
  if (!device.ToConsole({0x8A})) return 0;
  auto prompt = device.FromConsole();
  if (!prompt) return 0;
  Message(device, *prompt);
  Bytes login;
  // Each field is a two-byte length, low byte first, then the characters without a terminator:
  // "operator" becomes 8, 0 and eight letters. The high byte is fixed at 0, so a field must stay
  // below 256 characters.
  for (const std::string& field : {user, password}) {
    login.push_back(static_cast<BYTE>(field.size()));
    login.push_back(0);
    login.insert(login.end(), field.begin(), field.end());
  }
  if (!device.ToConsole(HostPacket(0, CONSOLE_MSG_LOGIN, login))) return 0;
  // The acknowledgement arrives first and has to be read off before the answer can be.
  auto ack = device.FromConsole();
  auto answer = device.FromConsole();
  if (!ack || !answer) return 0;
  return Message(device, *answer)[0];
}

// A password changed on the board (its user record, message 16) is the one the console takes:
// the new password logs in and the old one is refused; users the board has no record of keep
// the console's account.
TEST(BoardWithConsole, ConsoleLoginsFollowTheBoardsUserRecords) {
  plat::testkit::TempNet net("BOARD");
  boardsim::Board board;
  board.set_console(std::make_unique<boardsim::BoardConsoleFirmware>());
  board.serve(net.root());
  // Gives the console an account of its own, which decides the logins in `before` while the board
  // has no user records yet.
  ASSERT_EQ(board.console_command({"account", "operator", "secret"}), "ok account\n");
  Device device;
  struct Case {
    const char* user;
    const char* password;
    BYTE answer;
  };
  const Case before[] = {{"operator", "secret", CONSOLE_MSG_LOGIN_ACCEPTED},
                         {"operator", "better", CONSOLE_MSG_LOGIN_REJECTED}};
  // "guest" has no console account and gets in through the board's record alone; "nobody" is known
  // to neither side.
  const Case after[] = {{"operator", "better", CONSOLE_MSG_LOGIN_ACCEPTED},
                        {"operator", "secret", CONSOLE_MSG_LOGIN_REJECTED},
                        {"guest", "guest", CONSOLE_MSG_LOGIN_ACCEPTED},
                        {"guest", "secret", CONSOLE_MSG_LOGIN_REJECTED},
                        {"nobody", "secret", CONSOLE_MSG_LOGIN_REJECTED}};
  for (const Case& c : before) EXPECT_EQ(LogIn(device, c.user, c.password), c.answer) << c.user << " " << c.password;

  ASSERT_TRUE(device.Write(KpxMakeUser("operator", "Modified", "better")));
  ASSERT_TRUE(device.Write(KpxMakeUser("guest", "Added", "guest")));
  // A finished write does not show that the board has handled the message, so the logins wait
  // until both records have been received. "Modified" and "Added" both travel as AddUser, hence
  // the count of 2.
  ASSERT_TRUE(board.wait_received(
      [](const std::vector<boardsim::Received>& r) {
        return std::count_if(r.begin(), r.end(), [](const auto& m) { return m.message.GetId() == KpxMsg::AddUser; }) == 2;
      },
      std::chrono::seconds(10)));
  for (const Case& c : after) EXPECT_EQ(LogIn(device, c.user, c.password), c.answer) << c.user << " " << c.password;
  board.stop();
}

// Goes through one session step by step instead of calling LogIn, so the prompt text, the
// acknowledgement and the reply can each be checked.
TEST(BoardWithConsole, TheHostLogsInAndRunsACommandThroughTheBoardDevice) {
  plat::testkit::TempNet net("BOARD");
  boardsim::Board board;
  auto firmware = std::make_unique<boardsim::BoardConsoleFirmware>();
  board.set_console(std::move(firmware));
  board.serve(net.root());
  EXPECT_EQ(board.console_command({"account", "operator", "secret"}), "ok account\n");
  {
    // Scoped so that the handle is closed before the board stops.
    Device device;
    ASSERT_TRUE(device.ToConsole({0x8A}));
    auto prompt = device.FromConsole();
    ASSERT_TRUE(prompt);
    Bytes m = Message(device, *prompt);
    EXPECT_EQ(std::string(m.begin() + 8, m.end()), "login   : ");

    Bytes login = {8, 0, 'o', 'p', 'e', 'r', 'a', 't', 'o', 'r', 6, 0, 's', 'e', 'c', 'r', 'e', 't'};
    ASSERT_TRUE(device.ToConsole(HostPacket(0, CONSOLE_MSG_LOGIN, login)));
    auto ack = device.FromConsole();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{CONSOLE_PACKET_ACK, 0}));
    auto accepted = device.FromConsole();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(Message(device, *accepted)[0], CONSOLE_MSG_LOGIN_ACCEPTED);

    std::string line = "get voltage";
    // The second host packet of the session, so its sequence number moves on from 0 to 1.
    ASSERT_TRUE(device.ToConsole(HostPacket(1, CONSOLE_MSG_COMMAND, Bytes(line.begin(), line.end()))));
    ASSERT_TRUE(device.FromConsole());  // its acknowledgement
    auto reply = device.FromConsole();
    ASSERT_TRUE(reply);
    Bytes r = Message(device, *reply);
    EXPECT_EQ(r[0], CONSOLE_MSG_REPLY);
    // rfind from position 0 is a prefix test: it gives 0 only when the reply starts with this
    // text, and whatever follows the first rail is left open.
    EXPECT_EQ(std::string(r.begin() + 8, r.end()).rfind("Rail\tVolts\n+5V\t5.02\n", 0), 0u);
    EXPECT_NE(board.console_show().find("console logged-in yes\n"), std::string::npos);
  }
  board.stop();
}

}  // namespace
