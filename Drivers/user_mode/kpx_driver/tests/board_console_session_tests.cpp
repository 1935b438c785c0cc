// The console session against the board's console firmware, joined by an in-memory transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "boardsim/board_console.h"
#include "kpxproto.h"
#include "memory_transport.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/testing/temp_machine.h"

namespace {

using boardsim::ConsoleFaults;
using boardsim::BoardConsole;
using kpxtest::MemoryTransport;

// The firmware answers into the transport for as long as both are there.
class Board {
 public:
  Board() {
    boardsim::ConsoleBoardState state;
    state.user = "operator";
    state.password = "secret";
    firmware_ = std::make_unique<BoardConsole>(
        [this](const std::vector<BYTE>& packet) {
          std::lock_guard hold(mutex_);
          if (transport_) transport_->Deliver(packet);
        },
        state);
  }
  // The session's transport, wired to the firmware (the session owns it).
  MemoryTransport* NewTransport() {
    auto* t = new MemoryTransport;
    t->SetPeer([this](const std::vector<BYTE>& bytes) { firmware_->FromHost(bytes); });
    std::lock_guard hold(mutex_);
    transport_ = t;
    return t;
  }
  // Before the session (and so the transport) goes.
  void Unplug() {
    std::lock_guard hold(mutex_);
    transport_ = nullptr;
  }
  BoardConsole& fw() { return *firmware_; }

 private:
  std::mutex mutex_;
  MemoryTransport* transport_ = nullptr;
  std::unique_ptr<BoardConsole> firmware_;
};

class SessionWithBoardConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::clock::set_scale(20); }
  void TearDown() override {
    board_.Unplug();
    session_.reset();
    plat::clock::set_scale(1);
  }
  void Open() {
    session_ = std::make_unique<ConsoleSession>();
    ASSERT_TRUE(session_->Open(board_.NewTransport(), nullptr, nullptr));
  }
  // Waits for a reply; returns its status and text, or nullopt with the error.
  std::optional<std::pair<WORD, std::string>> Reply(DWORD* error = nullptr) {
    ConsoleMessage m;
    if (!session_->KpxWaitForMessage(CONSOLE_MSG_REPLY, &m)) {
      if (error) *error = plat::GetLastError();
      return std::nullopt;
    }
    WORD status;
    char text[1000];
    if (!UnpackFields(m.body, MessageBodyEnd(&m), "w s", &status, text)) return std::nullopt;
    return std::make_pair(status, std::string(text));
  }
  bool Send(const char* line) {
    ConsoleMessage m;
    m.type = CONSOLE_MSG_COMMAND;
    WORD counter = 0;
    auto* base = reinterpret_cast<BYTE*>(&m);
    return PackFields(base + 2, base + sizeof m, &counter, "s", line) && session_->ConsoleSend(&m, nullptr);
  }
  BOOL LogIn(const char* user, const char* password) {
    auto prompt = Reply();
    if (!prompt || prompt->second != "login   : ") return FALSE;
    ConsoleMessage m;
    if (PackMessage(&m, CONSOLE_MSG_LOGIN, "s s", user, password) < 0 || !session_->ConsoleSend(&m, nullptr))
      return FALSE;
    return session_->KpxWaitForMessage(CONSOLE_MSG_LOGIN_ACCEPTED, &m);
  }

  // Made before the board, whose firmware thread reads the clock (and with it the environment)
  // at once: the machine's environment must be set before that thread starts.
  plat::testkit::TempNet net_{"HOST"};
  Board board_;
  std::unique_ptr<ConsoleSession> session_;
};

TEST_F(SessionWithBoardConsoleTest, LoginCommandsAlertsAndLogoutOverALossyLink) {
  ConsoleFaults f;
  f.fragment_size = 300;      // long replies come in several packets
  f.drop_packets = 2;         // the board's first packets are lost and sent again
  f.duplicate_packets = true; // and every packet arrives twice
  f.wrong_acks = 1;           // the host's first packet is acknowledged wrongly, so it is resent
  board_.fw().SetFaults(f);
  Open();
  ASSERT_TRUE(LogIn("operator", "secret"));

  ASSERT_TRUE(Send("get temperature"));
  auto temperatures = Reply();
  ASSERT_TRUE(temperatures);
  EXPECT_EQ(temperatures->second, "Sensor\tCurrent\tPeak\nOn Board\t25.3\t30.0\nRemote\t27.0\t31.5\n");

  ASSERT_TRUE(Send("get state bvx"));  // several fragments
  auto state = Reply();
  ASSERT_TRUE(state);
  EXPECT_NE(state->second.find("\tServer Name: SERVER1\n"), std::string::npos);

  ASSERT_TRUE(Send("reboot server"));
  auto rebooted = Reply();
  ASSERT_TRUE(rebooted);
  EXPECT_EQ(rebooted->first, 0);

  board_.fw().Alert(0x4000, "event\n");
  ASSERT_TRUE(Send("powerdown server"));
  ASSERT_TRUE(Reply());
  ConsoleMessage alert;
  ASSERT_TRUE(session_->PopAlert(&alert));
  EXPECT_FALSE(session_->PopAlert(&alert));  // delivered once although sent twice

  ConsoleMessage logout;
  logout.type = CONSOLE_MSG_COMMAND;
  WORD counter = 0;
  auto* base = reinterpret_cast<BYTE*>(&logout);
  PackFields(base + 2, base + sizeof logout, &counter, "s", "logout");
  HANDLE acked = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(session_->ConsoleSend(&logout, acked));
  EXPECT_EQ(plat::WaitForSingleObject(acked, ConsoleSession::kTimeout), plat::WAIT_OBJECT_0);
  plat::CloseHandle(acked);
  EXPECT_TRUE(session_->KpxWaitForMessage(CONSOLE_MSG_LOGOUT_REPLY, &logout));

  ASSERT_TRUE(board_.fw().WaitIdle());
  auto executed = board_.fw().Executed();
  EXPECT_EQ(std::count(executed.begin(), executed.end(), "reboot server"), 1);
  EXPECT_FALSE(board_.fw().State().server_powered);
}

TEST_F(SessionWithBoardConsoleTest, RefusedLoginAndBusyBoard) {
  Open();
  auto prompt = Reply();
  ASSERT_TRUE(prompt);
  ConsoleMessage m;
  ASSERT_GE(PackMessage(&m, CONSOLE_MSG_LOGIN, "s s", "operator", "wrong"), 0);
  ASSERT_TRUE(session_->ConsoleSend(&m, nullptr));
  EXPECT_FALSE(session_->KpxWaitForMessage(CONSOLE_MSG_LOGIN_ACCEPTED, &m));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_LOGIN_REJECTED);

  board_.Unplug();
  session_.reset();
  ConsoleFaults f;
  f.busy = true;
  board_.fw().SetFaults(f);
  Open();
  auto busy = Reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->second, "BVX Busy...");
}

TEST_F(SessionWithBoardConsoleTest, ABoardThatStopsAcknowledgingEndsTheLink) {
  plat::clock::set_scale(100);
  Open();
  ASSERT_TRUE(LogIn("operator", "secret"));
  ConsoleFaults f;
  f.withhold_acks = true;
  f.silent = true;
  board_.fw().SetFaults(f);
  ASSERT_TRUE(Send("get voltage"));
  ASSERT_TRUE(Reply());  // replies still come; the command's packet is never acknowledged
  DWORD error = 0;
  EXPECT_FALSE(Reply(&error));
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
  // About 90 s after the send the session gives the link up.
  for (int i = 0; i < 10 && Send("get voltage"); ++i) plat::Sleep(15000);
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_COMM_CLOSED);
}

}  // namespace
