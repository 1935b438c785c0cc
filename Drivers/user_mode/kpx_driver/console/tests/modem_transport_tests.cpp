// The modem-pipe transport: the connect string, the pipe records' chunking, reads across
// records, the wait for a text, the connect errors, the hang-up, and console sessions over the
// modem route to the board's console firmware behind the modem server simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KpxConsole.h"
#include "ModemPipeTransport.h"
#include "boardsim/board.h"
#include "boardsim/board_console_firmware.h"
#include "boardsim/modem_port.h"
#include "console_rig.h"
#include "modemsim/modem_server.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/io.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/temp_machine.h"

namespace {

using Bytes = std::vector<BYTE>;
using consoletest::kPassword;
using consoletest::kUser;
using consoletest::SettledThreadCount;
using consoletest::ThreadCount;

constexpr const char* kPipe = "\\\\.\\pipe\\ModemServer";
constexpr const char* kNumber = "5551234";

// One data record as the transport's own builder makes it. The buffer starts at the largest record
// size because the builder writes into it, then shrinks to the length the builder returns. The
// data must fit one record; the tests pass at most 512 bytes. An empty string gives a record
// without data.
Bytes Record(const std::string& data) {
  Bytes r(kModemRecordMax);
  r.resize(BuildModemDataRecord(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), r.data()));
  return r;
}

// What a scripted modem server received, and a way to wait for it (bounded).
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> messages;
  int clients = 0;

  // The lock is released before the notify, so a woken waiter does not run straight into a mutex
  // that is still held.
  void Add(const BYTE* b, DWORD n) {
    {
      std::lock_guard hold(mutex);
      messages.emplace_back(b, b + n);
    }
    changed.notify_all();
  }
  // True once at least `count` messages are there, including those that came before the call;
  // false after ten seconds. More than `count` may have arrived, so a test that needs an exact
  // number checks the size itself. The limit is in std::chrono time, so plat's clock scale does
  // not shorten it.
  bool WaitFor(std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return messages.size() >= count; });
  }
};

// A modem server played by the test: it sends `script` as messages once a client is there, then
// records what it hears until the client goes.
std::function<void(HANDLE)> Scripted(Heard& heard, std::vector<Bytes> script) {
  return [&heard, script](HANDLE pipe) {
    {
      // The client is counted before anything is sent or read, so a count of 0 means that the
      // handler never ran for a client.
      std::lock_guard hold(heard.mutex);
      ++heard.clients;
    }
    // Each write is one pipe message and so one record for the reader. The whole script goes out
    // without waiting for a request, so answers can be in the pipe before the client has asked.
    for (const Bytes& m : script) {
      DWORD written = 0;
      plat::WriteFile(pipe, m.data(), static_cast<DWORD>(m.size()), &written, nullptr);
    }
    // The buffer has to hold the longest message whole: each successful read is stored as one
    // message, and the first failing read ends the loop.
    BYTE b[2048];
    DWORD n = 0;
    while (plat::ReadFile(pipe, b, sizeof b, &n, nullptr)) heard.Add(b, n);
  };
}

class ModemTransport : public ::testing::Test {
 protected:
  // The clock scale belongs to the process, not to the fixture. Without this reset a test that
  // speeds the clock up would shorten the waits of the tests after it.
  void TearDown() override { plat::clock::set_scale(1); }

  // Writes the list of modems that a connect without a connect string chooses from. The value is a
  // REG_MULTI_SZ: each entry with its NUL, then one more NUL to end the list. {"HOST:MODEM1"}
  // becomes 11 + 1 + 1 = 13 bytes.
  void SetModems(const std::vector<std::string>& entries) {
    Bytes data;
    // The range runs one past size() to take in the terminating NUL that separates the entries.
    for (const std::string& e : entries) data.insert(data.end(), e.c_str(), e.c_str() + e.size() + 1);
    data.push_back(0);
    ASSERT_EQ(plat::registry::write_value(net_.root(), plat::settings::kKey, "Modems", plat::REG_MULTI_SZ, data), 0);
  }
  // The account that the simulated consoles accept. It must match the user and password that the
  // tests log in with.
  boardsim::ConsoleBoardState Account() {
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    return state;
  }
  // Reads line data until `count` bytes have come (each read at most `maximum`).
  std::string ReadData(ModemPipeTransport& t, std::size_t count, DWORD maximum, std::vector<DWORD>* reads = nullptr) {
    // `maximum` must not exceed kModemRecordMax, the size of the buffer below. The result can be
    // longer than `count`, since the last read takes what its record still holds, so a comparison
    // also catches surplus bytes.
    std::string got;
    while (got.size() < count) {
      BYTE b[kModemRecordMax];
      DWORD n = 0;
      // A failed or timed-out read ends the loop with what has come so far, and the caller's
      // comparison then fails instead of the test hanging.
      if (!t.DlReadCommData(b, maximum, &n, 5000)) break;
      // Reads of 0 bytes are noted too. They do not end the loop, so an empty record shows up in
      // the list and the next record is still read.
      if (reads) reads->push_back(n);
      got.append(reinterpret_cast<char*>(b), n);
    }
    return got;
  }

  plat::testkit::TempNet net_{"HOST"};
};

// The first colon divides the string, and a second one directly after it is dropped:
// "SRV1::MODEM1" gives MODEM1. Later colons stay in the modem name, as in "SRV1:A:B" with modem
// "A:B". Either part may be empty, and that is not an error.
TEST(SplitConnectString, MachineAndModem) {
  struct Case {
    const char* text;
    const char* machine;
    const char* modem;
  } cases[] = {
      {"SRV1:MODEM1", "SRV1", "MODEM1"}, {"SRV1", "SRV1", ""},         {"SRV1::MODEM1", "SRV1", "MODEM1"},
      {"SRV1:", "SRV1", ""},             {":MODEM1", "", "MODEM1"},     {"SRV1:A:B", "SRV1", "A:B"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char machine[64], modem[64];
    ASSERT_TRUE(SplitConnectString(c.text, machine, sizeof machine, modem, sizeof modem));
    EXPECT_STREQ(machine, c.machine);
    EXPECT_STREQ(modem, c.modem);
  }
  // Buffers of 8 hold 7 characters and the NUL. MACHINE1 and MODEM123 have 8 characters and are
  // refused, while MACHINE and MODEM12 have 7 and just fit.
  char machine[8], modem[8];
  EXPECT_FALSE(SplitConnectString("MACHINE1:M", machine, sizeof machine, modem, sizeof modem));  // 8 with its NUL
  EXPECT_FALSE(SplitConnectString("M:MODEM123", machine, sizeof machine, modem, sizeof modem));
  EXPECT_TRUE(SplitConnectString("MACHINE:MODEM12", machine, sizeof machine, modem, sizeof modem));
}

TEST_F(ModemTransport, WritesAreChunkedIntoRecordsOfAtMost512Bytes) {
  Heard heard;
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {}));
  ModemPipeTransport t;
  ASSERT_TRUE(t.OpenPipe("HOST:MODEM1", false));
  std::string data;
  // Since 7 is odd, the products run through all 256 byte values, NUL among them, so data treated
  // as text would be cut short or altered.
  for (int i = 0; i < 1300; ++i) data += static_cast<char>(i * 7);
  DWORD written = 0;
  ASSERT_TRUE(t.DlWriteCommData(reinterpret_cast<const BYTE*>(data.data()), 1300, &written, 5000));
  EXPECT_EQ(written, 1300u);
  ASSERT_TRUE(heard.WaitFor(3));
  std::lock_guard hold(heard.mutex);
  ASSERT_EQ(heard.messages.size(), 3u);
  EXPECT_EQ(heard.messages[0], Record(data.substr(0, 512)));
  EXPECT_EQ(heard.messages[1], Record(data.substr(512, 512)));
  EXPECT_EQ(heard.messages[2], Record(data.substr(1024)));  // 276 bytes
}

TEST_F(ModemTransport, ReadsTakeOneRecordAtATimeInPiecesOfTheCallersSize) {
  std::string first(512, 'a'), second = "xyz";
  // Successive pieces of 100 bytes start at different letters (100 % 26 is 22, so the second
  // starts with 'w'), which makes a repeated or swapped piece visible.
  for (int i = 0; i < 512; ++i) first[i] = static_cast<char>('a' + i % 26);
  Heard heard;
  // The empty record stands between the two others to show that it counts as a successful read of
  // its own and is neither skipped nor taken for the end of the line.
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {Record(first), Record(""), Record(second)}));
  ModemPipeTransport t;
  ASSERT_TRUE(t.OpenPipe("HOST:MODEM1", false));
  std::vector<DWORD> reads;
  EXPECT_EQ(ReadData(t, 512, 100, &reads), first);
  EXPECT_EQ(reads, (std::vector<DWORD>{100, 100, 100, 100, 100, 12}));  // never two records at once
  reads.clear();
  EXPECT_EQ(ReadData(t, 3, 100, &reads), second);
  EXPECT_EQ(reads, (std::vector<DWORD>{0, 3}));  // the empty record gives 0 bytes
}

TEST_F(ModemTransport, ARecordOfAnotherKindOrSizeFailsTheRead) {
  Bytes wrong_kind = Record("abc");
  // The record begins with its kind and then its data length, four bytes each with the low byte
  // first. This changes the kind only.
  wrong_kind[0] = 5;
  Bytes wrong_size = Record("abc");
  // The length now claims 4 data bytes while 3 follow, so it disagrees with the size of the
  // message.
  wrong_size[4] = 4;
  Heard heard;
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {wrong_kind, wrong_size, Record("ok")}));
  ModemPipeTransport t;
  ASSERT_TRUE(t.OpenPipe("HOST:MODEM1", false));
  BYTE b[16];
  DWORD n = 0;
  // A refused record is still consumed: the second call meets the second bad record, and the third
  // call gets the good one.
  EXPECT_FALSE(t.DlReadCommData(b, sizeof b, &n, 5000));
  EXPECT_FALSE(t.DlReadCommData(b, sizeof b, &n, 5000));
  EXPECT_TRUE(t.DlReadCommData(b, sizeof b, &n, 5000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "ok");
}

TEST_F(ModemTransport, WaitForTextFindsTheTextAcrossRecordsAndConsumesNothingAfterIt) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
  } cases[] = {
      {"split across records", {"krelle re", "quest\rAFTER"}},
      {"after other text", {"RING\r\nCONNECT 2400\r\nkrelle request\rAFTER"}},
      {"overlapping prefix", {"kkrelle request\rAFTER"}},
      {"a partial match that restarts", {"krelle krelle request\rAFTER"}},
      {"a longer partial match", {"krelle requkrelle request\r", "AFTER"}},
      {"byte by byte", {"k", "r", "e", "l", "l", "e", " ", "r", "e", "q", "u", "e", "s", "t", "\r", "AFTER"}},
  };
  // The restart cases matter most. In "kkrelle request" the second k breaks the match but must
  // itself count as its first character; a matcher that drops it would miss the text. "krelle
  // requkrelle request" asks the same after 11 matched characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> script;
    for (const std::string& r : c.records) script.push_back(Record(r));
    Heard heard;
    plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, script));
    ModemPipeTransport t;
    ASSERT_TRUE(t.OpenPipe("HOST:MODEM1", false));
    // Where AFTER shares a record with the end of the text, the wait has to keep the rest of that
    // record for the next read.
    EXPECT_TRUE(t.WaitForText(kKrelleRequest, 5000));
    EXPECT_EQ(ReadData(t, 5, 64), "AFTER");
  }
}

TEST_F(ModemTransport, WaitForTextFailsWhenTheTextNeverCompletes) {
  plat::clock::set_scale(1000);  // 60 s of clock time in 60 ms
  Heard heard;
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {Record("krelle reques")}));
  ModemPipeTransport t;
  ASSERT_TRUE(t.OpenPipe("HOST:MODEM1", false));
  // Taken from plat's clock, which runs at the scaled rate, so the difference below can be
  // compared directly with kRequestWait.
  DWORD start = plat::GetTickCount();
  EXPECT_FALSE(t.WaitForText(kKrelleRequest, ModemPipeTransport::kRequestWait));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_TIMEOUT);
  EXPECT_GE(plat::GetTickCount() - start, ModemPipeTransport::kRequestWait);
}

// Each case goes through the public connect call and checks three things: the error code, the
// cleared handle and, where a server runs, that the modem is free again afterwards. No modem list
// is written here, so the case without a connect string finds no modem.
TEST_F(ModemTransport, ConnectErrors) {
  const std::string long_number(64, '5');
  const std::string long_machine = std::string(45, 'M') + ":MODEM1";
  // One character shorter than long_machine, on the other side of the limit: 45 is refused as a
  // parameter, while 44 passes the length check and fails only at the pipe, as no such machine
  // exists.
  const std::string longest_machine = std::string(44, 'M') + ":MODEM1";
  const std::string long_modem = "HOST:" + std::string(64, 'D');
  struct Case {
    const char* what;
    const char* dial;
    const char* connect;  // NULL: the first free modem
    modemsim::ModemFaults faults;
    bool server;
    DWORD code;
  } cases[] = {
      {"no free modem", kNumber, nullptr, {}, true, KPX_ERROR_NO_MODEM},
      {"no modem server", kNumber, "HOST:MODEM1", {}, false, KPX_ERROR_PIPE},
      {"unknown machine", kNumber, "NOWHERE:MODEM1", {}, true, KPX_ERROR_PIPE},
      {"no such modem", kNumber, "HOST:MODEM7", {}, true, KPX_ERROR_PROTOCOL},
      {"nobody at the number", "5550000", "HOST:MODEM1", {}, true, KPX_ERROR_PROTOCOL},
      {"dial refused", kNumber, "HOST:MODEM1", {.refuse_dials = true}, true, KPX_ERROR_PROTOCOL},
      {"server gone after the dial", kNumber, "HOST:MODEM1", {.vanish_on_dial = true}, true, KPX_ERROR_TRANSMIT},
      {"number too long for its field", long_number.c_str(), "HOST:MODEM1", {}, true, KPX_ERROR_INVALID_PARAMETER},
      {"no number", nullptr, "HOST:MODEM1", {}, true, KPX_ERROR_INVALID_PARAMETER},
      {"machine too long for the pipe name", kNumber, long_machine.c_str(), {}, true,
       KPX_ERROR_INVALID_PARAMETER},
      {"machine of the longest length", kNumber, longest_machine.c_str(), {}, true, KPX_ERROR_PIPE},
      {"modem name too long", kNumber, long_modem.c_str(), {}, true, KPX_ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<modemsim::ModemServer> server;
    if (c.server) {
      // Made anew for each case, so neither faults nor a busy modem carry over to the next one.
      server = std::make_unique<modemsim::ModemServer>();
      server->AddBoard(kNumber, Account());
      server->SetFaults(c.faults);
    }
    // A value other than null, so the check below proves that a failing connect clears the handle
    // itself.
    KpxConsoleHandle handle = reinterpret_cast<KpxConsoleHandle>(1);
    EXPECT_EQ(KpxConsoleConnect(&handle, KPX_TRANSPORT_MODEM, c.dial, c.connect, kUser, kPassword, 0), c.code);
    EXPECT_EQ(handle, nullptr);
    if (server) {
      EXPECT_NE(server->Show().find("modem MODEM1 free"), std::string::npos) << server->Show();
    }
  }
}

TEST_F(ModemTransport, NoFreeModemFailsBeforeAnyPipeIsOpened) {
  Heard heard;
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {}));
  SetModems({"NOWHERE:MODEM1"});
  ModemPipeTransport t;
  EXPECT_FALSE(t.Connect(kNumber, nullptr));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_NO_MODEM);
  std::lock_guard hold(heard.mutex);
  EXPECT_EQ(heard.clients, 0);
}

TEST_F(ModemTransport, AServerThatNeverAnswersTheDialIsGivenUp) {
  plat::clock::set_scale(1000);  // its 120 s in 120 ms
  Heard heard;
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {}));
  ModemPipeTransport t;
  DWORD start = plat::GetTickCount();
  EXPECT_FALSE(t.Connect(kNumber, "HOST:MODEM1"));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_TRANSMIT);
  EXPECT_GE(plat::GetTickCount() - start, ModemPipeTransport::kServerWait);
  ASSERT_TRUE(heard.WaitFor(1));  // the dial went out
}

TEST_F(ModemTransport, DialRecordCarriesNumberModemAndFlag) {
  // The braces zero the remaining fields, so the answer carries nothing but its command.
  ModemControlRecord connected{};
  connected.command = MODEM_CONNECTED;
  Bytes answer(reinterpret_cast<BYTE*>(&connected), reinterpret_cast<BYTE*>(&connected) + sizeof connected);
  Heard heard;
  // The stand-in answers before it reads: the dial is in the pipe by then or comes right after.
  plat::testkit::PipeStandIn server(kPipe, 4096, Scripted(heard, {answer}));
  plat::clock::set_scale(20);  // the pause before the attention
  ModemPipeTransport t;
  ASSERT_TRUE(t.Connect(kNumber, "HOST:MODEM2"));
  // The two messages are the dial record and the attention that follows the connected answer.
  ASSERT_TRUE(heard.WaitFor(2));
  {
    std::lock_guard hold(heard.mutex);
    // The size has to be right before the memcpy, which reads a whole ModemControlRecord from the
    // message.
    ASSERT_EQ(heard.messages[0].size(), sizeof(ModemControlRecord));
    ModemControlRecord dial;
    std::memcpy(&dial, heard.messages[0].data(), sizeof dial);
    EXPECT_EQ(dial.command, MODEM_DIAL);
    EXPECT_STREQ(dial.number, kNumber);
    EXPECT_STREQ(dial.modem, "MODEM2");
    EXPECT_EQ(dial.flag, 1u);
    // Data kind 8, length 1, then the one data byte, spelled out here without the builder, so this
    // also pins down the record's layout.
    Bytes attention = {8, 0, 0, 0, 1, 0, 0, 0, KRELLE_ATTENTION};  // raw, outside any frame
    EXPECT_EQ(heard.messages[1], attention);
  }
  plat::clock::set_scale(1000);
  EXPECT_FALSE(t.CloseConnection());  // the stand-in never answers the hang-up: bounded
}

TEST_F(ModemTransport, HangUpIsConfirmedAlsoAfterLargeDataRecords) {
  plat::clock::set_scale(50);
  struct Case {
    const char* what;
    modemsim::ModemFaults faults;
    BOOL confirmed;
  } cases[] = {
      {"at once", {}, TRUE},
      {"after a full data record", {.noise_before_hang_up = 512}, TRUE},
      {"after several data records", {.noise_before_hang_up = 1500}, TRUE},
      {"never", {.silent_hang_up = true}, FALSE},
  };
  // One server serves all the cases, so each later connect also shows that the close before it
  // left the modem usable. The case whose hang-up is never confirmed comes last.
  modemsim::ModemServer server;
  server.AddBoard(kNumber, Account());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetFaults(c.faults);
    ModemPipeTransport t;
    ASSERT_TRUE(t.Connect(kNumber, "HOST:MODEM1"));
    // The read thread's read is pending when the close abandons it; the hang-up's own reads
    // must not be disturbed by it.
    EXPECT_EQ(t.CloseConnection(), c.confirmed);
    // Whether or not the hang-up was confirmed, the transport counts as closed and reads fail.
    PacketBuffer* p = nullptr;
    EXPECT_FALSE(t.ReadPacket(&p));
  }
}

// ---------------------------------------------------------------------------------------------
// Console sessions over the modem route

class ModemSession : public ModemTransport {
 protected:
  void SetUp() override {
    plat::clock::set_scale(20);
    server_.AddBoard(kNumber, Account());
    // Counted after the simulator has its board and before any session starts. Tests that compare
    // with it expect every thread of their session to be gone.
    threads_ = ThreadCount();
  }
  void TearDown() override {
    // Reached with a handle when a test stopped at a failed ASSERT or left its session open. The
    // session ends before the base class resets the clock, so its waits still run at the fast
    // scale. Tests that end their own session set handle_ to null, or it would be terminated
    // twice.
    if (handle_) KpxTerminateConnection(handle_);
    ModemTransport::TearDown();
  }
  boardsim::BoardConsole& Board() { return *server_.Board(kNumber); }

  // As a member of the derived class it is made after net_ and destroyed before it.
  modemsim::ModemServer server_;
  KpxConsoleHandle handle_ = nullptr;
  int threads_ = 0;
};

TEST_F(ModemSession, DialLogInRunACommandAndLogOut) {
  SetModems({"HOST:MODEM1"});
  // No connect string: the modem comes from the list written above.
  ASSERT_EQ(KpxConsoleConnect(&handle_, KPX_TRANSPORT_MODEM, kNumber, nullptr, kUser, kPassword, 0), 0u);
  EXPECT_TRUE(Board().LoggedIn());
  TemperatureRecord temperatures{};
  ASSERT_TRUE(KpxConsoleGetTemperatures(handle_, &temperatures));
  EXPECT_EQ(temperatures.values[0], 253);  // the board's 25.3 degrees
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  // Terminating logs out on the board and does not just drop the line; the command list below ends
  // with that logout.
  EXPECT_FALSE(Board().LoggedIn());
  auto executed = Board().Executed();
  // Guards the index size() - 2 below.
  ASSERT_GE(executed.size(), 3u);
  EXPECT_EQ(executed[executed.size() - 2], "get temperature");
  EXPECT_EQ(executed.back(), "logout");
  EXPECT_NE(server_.Show().find("modem MODEM1 free calls 1"), std::string::npos) << server_.Show();
  EXPECT_EQ(SettledThreadCount(threads_), threads_);
}

TEST_F(ModemSession, AWrongPasswordIsRefusedAndTheLineHungUp) {
  EXPECT_EQ(KpxConsoleConnect(&handle_, KPX_TRANSPORT_MODEM, kNumber, "HOST:MODEM1", kUser, "wrong", 0),
            KPX_ERROR_LOGIN_REJECTED);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_NE(server_.Show().find("modem MODEM1 free"), std::string::npos) << server_.Show();
  EXPECT_EQ(SettledThreadCount(threads_), threads_);
}

TEST_F(ModemSession, ALostLineEndsTheSessionWithB005) {
  ASSERT_EQ(KpxConsoleConnect(&handle_, KPX_TRANSPORT_MODEM, kNumber, "HOST:MODEM1", kUser, kPassword, 0), 0u);
  ASSERT_TRUE(server_.DropLine("MODEM1"));
  TemperatureRecord temperatures{};
  // The read thread sees the "hung up" record, the link ends and the session with it.
  bool closed = false;
  // The first command may fail with another error before the loss of the line has been noticed, so
  // up to three are tried. Only a failed command together with KPX_ERROR_COMM_CLOSED counts.
  for (int i = 0; i < 3 && !closed; ++i)
    closed = !KpxConsoleGetTemperatures(handle_, &temperatures) && KpxGetLastError(handle_) == KPX_ERROR_COMM_CLOSED;
  EXPECT_TRUE(closed);
  // A session that has ended by itself still has a handle, which the caller must give back.
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  EXPECT_EQ(SettledThreadCount(threads_), threads_);
}

TEST_F(ModemSession, TheBoardCallsInAndIsAnsweredWithAConnectedEvent) {
  // Manual reset, so the waits that test the event do not clear it.
  HANDLE connected = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // With an event the call returns at once with a handle, and the caller logs in after the event
  // is set. Without one, as in the next test, it blocks until a call has come and the login is
  // done.
  ASSERT_EQ(KpxWaitForConnection(&handle_, KPX_TRANSPORT_MODEM, "HOST:MODEM1", kUser, kPassword, connected, 0), 0u);
  EXPECT_EQ(plat::WaitForSingleObject(connected, 0), plat::WAIT_TIMEOUT);  // nobody has called yet
  // The simulator must see the modem waiting before it places the call, since the session's wait
  // may not have reached the modem yet.
  ASSERT_TRUE(server_.WaitForWaiting("MODEM1"));
  ASSERT_TRUE(server_.Call("MODEM1", kNumber));
  ASSERT_EQ(plat::WaitForSingleObject(connected, 10000), plat::WAIT_OBJECT_0);
  ASSERT_TRUE(KpxConsoleLogin(handle_, kUser, kPassword));
  EXPECT_TRUE(KpxConsoleResetServer(handle_));
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  EXPECT_EQ(Board().Executed().back(), "logout");
  // Closed only after the session has been terminated, because the session sets this event.
  plat::CloseHandle(connected);
  EXPECT_EQ(SettledThreadCount(threads_), threads_);
}

TEST_F(ModemSession, TheBoardCallsInAndTheWaitLogsInItself) {
  DWORD result = 1;
  // The call blocks until the board has rung and the login is over, so it needs a thread of its
  // own while the test places the call. The join makes result and handle_ readable here, and
  // TearDown ends the session.
  std::thread waiter([&] {
    result = KpxWaitForConnection(&handle_, KPX_TRANSPORT_MODEM, "HOST:MODEM1", kUser, kPassword, nullptr, 0);
  });
  ASSERT_TRUE(server_.WaitForWaiting("MODEM1"));
  ASSERT_TRUE(server_.Call("MODEM1", kNumber));
  waiter.join();
  ASSERT_EQ(result, 0u);
  EXPECT_TRUE(Board().LoggedIn());
}

TEST_F(ModemSession, ACallerThatNeverSaysWhoItIsEndsTheWaitingSession) {
  plat::clock::set_scale(1000);  // the 60 s wait for "krelle request\r" in 60 ms
  server_.SetFaults({.silent_caller = true});
  HANDLE connected = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(KpxWaitForConnection(&handle_, KPX_TRANSPORT_MODEM, "HOST:MODEM1", kUser, kPassword, connected, 0), 0u);
  ASSERT_TRUE(server_.WaitForWaiting("MODEM1"));
  ASSERT_TRUE(server_.Call("MODEM1", kNumber));
  // The answer fails after its wait, the link and the session end, and that sets the event too.
  ASSERT_EQ(plat::WaitForSingleObject(connected, 600000), plat::WAIT_OBJECT_0);
  // The event alone does not mean that a connection exists; the login's result tells the caller.
  EXPECT_FALSE(KpxConsoleLogin(handle_, kUser, kPassword));
  EXPECT_EQ(KpxGetLastError(handle_), KPX_ERROR_LOGIN);
  EXPECT_FALSE(Board().LoggedIn());
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  plat::CloseHandle(connected);
  EXPECT_EQ(SettledThreadCount(threads_), threads_);
}

TEST_F(ModemSession, TheBoardSimulatorsConsoleOnALineDialledAndCallingIn) {
  // A board simulator of this machine with its modem port; the number leads to it.
  // The port outlives the board (the console may answer through it while the board goes); its
  // thread, which calls the console, is stopped before.
  std::optional<boardsim::ModemPort> port;
  boardsim::Board board;
  auto owned = std::make_unique<boardsim::BoardConsoleFirmware>(Account());
  // Taken before the unique_ptr is moved into the board. The move changes the owner, not the
  // object's address, so the reference holds as long as the board keeps the console.
  boardsim::BoardConsoleFirmware& firmware = *owned;
  port.emplace(net_.root(), "KPX", firmware);
  board.set_console(std::move(owned));
  ASSERT_TRUE(server_.AddRemoteBoard("5550101", "HOST"));

  ASSERT_EQ(KpxConsoleConnect(&handle_, KPX_TRANSPORT_MODEM, "5550101", "HOST:MODEM1", kUser, kPassword, 0), 0u);
  EXPECT_TRUE(firmware.console().LoggedIn());
  TemperatureRecord temperatures{};
  EXPECT_TRUE(KpxConsoleGetTemperatures(handle_, &temperatures));
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  EXPECT_EQ(firmware.console().Executed().back(), "logout");

  // The same modem and board again, now with the call coming from the board's side. This also
  // needs the first session to have freed MODEM1.
  HANDLE connected = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(KpxWaitForConnection(&handle_, KPX_TRANSPORT_MODEM, "HOST:MODEM1", kUser, kPassword, connected, 0), 0u);
  ASSERT_TRUE(server_.WaitForWaiting("MODEM1"));
  ASSERT_TRUE(server_.Call("MODEM1", "5550101"));
  ASSERT_EQ(plat::WaitForSingleObject(connected, 10000), plat::WAIT_OBJECT_0);
  ASSERT_TRUE(KpxConsoleLogin(handle_, kUser, kPassword));
  EXPECT_TRUE(KpxConsoleResetServer(handle_));
  KpxTerminateConnection(handle_);
  handle_ = nullptr;
  plat::CloseHandle(connected);
  EXPECT_EQ(firmware.console().Executed().back(), "logout");
  port->Stop();
}

}  // namespace
