// Conformance of the board simulator, spoken to through device handles of a temporary machine as
// the driver library speaks to the board: paired requests answered with their reply, unpaired
// ones never, the device surface, reset, reply faults, set-up and the update exchange.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "KpxBuilders.h"
#include "KpxReaders.h"
#include "boardsim/board.h"
#include "boardsim/control.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/io.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

namespace {

using namespace boardsim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kAnswerWithin = 10000ms;  // what the board promises for a paired reply

// One handle on the board device, with bounded reads.
class Host {
 public:
  // The handle is opened for overlapped I/O so that finish can give up on a read after a time
  // limit. The event is manual-reset and, like o_, is shared by the reads, writes and resets of
  // this object, so only one operation may be in flight on a Host at a time.
  Host() {
    handle_ = plat::CreateFile("\\\\.\\KPX", plat::GENERIC_READ | plat::GENERIC_WRITE,
                               plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
                               plat::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle_, plat::INVALID_HANDLE_VALUE);
    event_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    o_.hEvent = event_;
  }
  ~Host() {
    plat::CloseHandle(handle_);
    plat::CloseHandle(event_);
  }

  // The wire buffer has to live until the device is done with it, which holds because finish
  // doesn't return while the write is pending. A failed ASSERT leaves only this function, not the
  // calling test.
  void write(const KpxMessage& message) {
    auto wire = message.Wire();
    DWORD done = 0;
    ASSERT_EQ(finish(plat::WriteFile(handle_, wire.data(), static_cast<DWORD>(wire.size()), &done, &o_), 5000ms,
                     &done),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(done, wire.size());
  }

  // The next message within `limit`, or nothing (the read is then cancelled).
  std::optional<KpxMessage> read(std::chrono::milliseconds limit = kAnswerWithin, DWORD size = 1004,
                                 DWORD* status = nullptr) {
    // The default size of 1004 holds a 4-byte header and the full 1000 payload bytes.
    std::vector<BYTE> buffer(size);
    DWORD got = 0;
    DWORD result = finish(plat::ReadFile(handle_, buffer.data(), size, &got, &o_), limit, &got);
    if (status) *status = result;
    // ERROR_MORE_DATA isn't treated as a failure: the part that fitted is still returned as a
    // message, and a caller that cares about the cut looks at status.
    if (result != plat::ERROR_SUCCESS && result != plat::ERROR_MORE_DATA) return std::nullopt;
    buffer.resize(got);
    return KpxMessage::FromBytes(buffer);
  }

  DWORD reset() {
    DWORD returned = 0;
    return finish(plat::DeviceIoControl(handle_, ctl_reset, nullptr, 0, nullptr, 0, &returned, &o_), 5000ms,
                  &returned);
  }

  // Takes the next queued message as the answer without comparing ids, so anything left over from
  // before would be returned instead. Tests read what they expect first. On a timeout an empty
  // message comes back, and the test goes on with the failure already recorded.
  KpxMessage ask(const KpxMessage& request) {
    write(request);
    auto answer = read();
    EXPECT_TRUE(answer.has_value()) << "no answer to " << request.GetId();
    return answer.value_or(KpxMessage());
  }

 private:
  DWORD finish(BOOL started, std::chrono::milliseconds limit, DWORD* transferred) {
    // The error code belongs to the call made in the caller's argument list, so it has to be read
    // before any other device call. ERROR_IO_PENDING isn't a failure; it only means that the wait
    // below is needed.
    if (!started && plat::GetLastError() != plat::ERROR_IO_PENDING) return plat::GetLastError();
    if (plat::WaitForSingleObject(event_, static_cast<DWORD>(limit.count())) == plat::WAIT_TIMEOUT) {
      plat::CancelIo(handle_);
      // CancelIo only asks for the end of the operation. Waiting for its result keeps the caller's
      // buffer and o_ alive until the device has let go of them. A message that arrives during the
      // cancellation is lost, since WAIT_TIMEOUT is returned either way.
      plat::GetOverlappedResult(handle_, &o_, transferred, TRUE);
      return plat::WAIT_TIMEOUT;
    }
    if (!plat::GetOverlappedResult(handle_, &o_, transferred, TRUE)) return plat::GetLastError();
    return plat::ERROR_SUCCESS;
  }

  HANDLE handle_;
  HANDLE event_;
  plat::OVERLAPPED o_;
};

// Runs a board on a temporary machine with one open host handle for each test. The members are
// declared in the order they depend on each other, so the machine is destroyed after the board and
// the handle.
class BoardSim : public ::testing::Test {
 protected:
  // The order matters: serve needs the root of the temporary machine, and Host can open the device
  // only once the board serves it.
  void SetUp() override {
    net_.emplace("BOARD");
    board_.serve(net_->root());
    host_.emplace();
  }
  // The host's handle is closed while the board still serves the device; the machine itself goes
  // later, with the fixture.
  void TearDown() override {
    host_.reset();
    board_.stop();
  }
  // Nothing is queued for the host: the answer to a request sent now is the next message (replies
  // leave in order). A read that times out is not used for this, as its cancellation may race
  // with a late message.
  void expect_nothing_queued() {
    // This sends a request of its own, which adds one entry to the board's received list. Tests
    // that count entries have to allow for it.
    EXPECT_EQ(host_->ask(KpxMessage(KpxMsg::ReadTemperatures)).GetId(), KpxMsg::TemperatureReadings);
  }
  KpxMessage word_message(WORD id, WORD value) {
    KpxMessage m(id);
    m.SetWord(0, value);
    // The length is set separately so that the two bytes of the word count as payload.
    m.SetLength(2);
    return m;
  }

  std::optional<plat::testkit::TempNet> net_;
  Board board_;
  std::optional<Host> host_;
};

// The cases share one board and run in order, so later ones see what earlier ones stored: item 7
// and the user admin are added first and read back further down.
TEST_F(BoardSim, EveryPairedRequestIsAnsweredWithItsReplyInTime) {
  KpxMessage item = KpxMakeList(KpxMsg::AddStatusItem);
  const DWORD value = 0x01020304;
  KpxAppendStatusItem(item, 7, 2, "Uptime", 0, &value);
  // Id 9 matches no item added here, so the delete request leaves item 7 in place for
  // ReadStatusItems.
  const WORD ids[1] = {9};
  struct Case {
    KpxMessage request;
    WORD reply;
  };
  const Case cases[] = {
      {item, 57},
      {KpxMakeDeleteStatusItems(ids, 1), 57},
      {KpxMakeAgentAlert(3, "abc", 3), 5},
      {KpxMakeUser("admin", "Admin", "secret"), 61},
      {KpxMakeDeleteUser("nobody"), 61},
      {KpxMessage(KpxMsg::Command), 13},
      {KpxMessage(KpxMsg::UpdateEnd), 13},
      {KpxMessage(KpxMsg::ReadTemperatures), 58},
      {KpxMessage(KpxMsg::ReadVoltages), 68},
      {KpxMessage(KpxMsg::Login), 9},
      {KpxMessage(KpxMsg::ReadStatusItems), 70},
      {KpxMessage(KpxMsg::ReadTemperatureThresholds), 74},
      {KpxMessage(KpxMsg::ReadVoltageThresholds), 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.GetId());
    auto start = Clock::now();
    KpxMessage answer = host_->ask(c.request);
    EXPECT_EQ(answer.GetId(), c.reply);
    EXPECT_LT(Clock::now() - start, kAnswerWithin);
    EXPECT_EQ(ExpectedReply(c.request.GetId()), c.reply);  // the library pairs them the same way

    if (c.reply == 58) {
      // 8, 0 is the length of "On Board", low byte first, and the four bytes of the float 25.0
      // follow its text. Only these first 16 bytes are compared; the second sensor is checked
      // through the reader below.
      Bytes expected{2, 0, 8, 0, 'O', 'n', ' ', 'B', 'o', 'a', 'r', 'd'};  // the wire, byte for byte
      for (int i = 0; i < 4; ++i) expected.push_back(std::bit_cast<std::array<BYTE, 4>>(25.0f)[i]);
      EXPECT_EQ(Bytes(answer.Payload(0), answer.Payload(0) + expected.size()), expected);
      // The reader gives tenths, so the 25.0 on the wire becomes 250.
      EXPECT_EQ(KpxReadTemperature(answer, 0), 250);
      EXPECT_EQ(KpxReadTemperature(answer, 1), 300);
    }
    if (c.reply == 68) {
      // Voltages are read in hundredths and without their sign, which is why the minus rails give
      // positive numbers here.
      EXPECT_EQ(KpxReadVoltage(answer, "Plus 5 Volts"), 500);
      EXPECT_EQ(KpxReadVoltage(answer, "Minus 5 Volts"), 500);
      EXPECT_EQ(KpxReadVoltage(answer, "Plus 12 Volts"), 1200);
      EXPECT_EQ(KpxReadVoltage(answer, "Minus 12 Volts"), 1200);
    }
    if (c.reply == 70) {
      WORD kind = 0;
      char name[16];
      DWORD got = 0;
      EXPECT_TRUE(KpxReadStatusItem(answer, 7, &kind, name, sizeof name, &got, sizeof got));
      EXPECT_EQ(kind, 2);
      EXPECT_STREQ(name, "Uptime");
      EXPECT_EQ(got, value);
    }
    if (c.reply == 74) {
      float v[5];
      EXPECT_TRUE(KpxReadTemperatureThreshold(answer, 1, nullptr, 0, &v[0], &v[1], &v[2], &v[3], &v[4]));
      EXPECT_EQ(v[0], 15.0f);
      EXPECT_EQ(v[2], 50.0f);
    }
    if (c.reply == 75) {
      float low = 0, high = 0;
      EXPECT_TRUE(KpxReadVoltageThresholds(answer, "Minus 12 Volts", &low, &high));
      // For a minus rail low and high go by magnitude, so high is the smaller number.
      EXPECT_EQ(low, -10.0f);
      EXPECT_EQ(high, -14.0f);
    }
  }
  Board::Snapshot s = board_.snapshot();
  // count comes before the lookup because operator[] would add a missing user to the snapshot and
  // hide its absence.
  EXPECT_EQ(s.users.count("admin"), 1u);
  EXPECT_EQ(s.users["admin"].password, "secret");
  ASSERT_EQ(s.alerts.size(), 1u);
  EXPECT_EQ(s.alerts[0].data, (Bytes{'a', 'b', 'c'}));
}

TEST_F(BoardSim, UnpairedRequestsAreRecordedAndNeverAnswered) {
  // The list is built from the catalogue, so an id added there is covered without a change here.
  // Messages that only the board sends and requests with a paired reply are left out.
  std::vector<WORD> unpaired;
  for (const KpxCatalogueEntry& e : KpxCatalogue())
    for (unsigned id = e.first_id; id <= e.last_id; ++id)
      if (e.direction != KpxDirection::FromBoard && ExpectedReply(static_cast<WORD>(id)) == 0 &&
          id != KpxMsg::BeginUpdate)  // 10 starts the update exchange
        unpaired.push_back(static_cast<WORD>(id));
  // Guards against a filter that lets almost nothing through, in which case the checks below would
  // prove little.
  ASSERT_GT(unpaired.size(), 20u);
  for (WORD id : unpaired) host_->write(id == KpxMsg::HostState ? word_message(id, 2) : KpxMessage(id));

  // Replies leave in order, so the answer to a paired request sent last is the first message.
  KpxMessage marker = host_->ask(KpxMessage(KpxMsg::ReadTemperatures));
  EXPECT_EQ(marker.GetId(), 58);
  EXPECT_EQ(board_.snapshot().outgoing_queued, 0u);
  // The extra entry is the marker request. It was written last and has been answered, so the
  // earlier writes are on record by now and no wait is needed.
  EXPECT_EQ(board_.received().size(), unpaired.size() + 1);
  EXPECT_EQ(board_.received().front().message.GetId(), unpaired.front());
}

// Four messages are queued from the board's side and taken in turn through two handles. Each comes
// out once and in the order it was queued: 26, 38, 23, 4095.
TEST_F(BoardSim, OneReadTakesOneMessageFromTheDeviceWideQueue) {
  Host second;
  board_.indicate(1802, Bytes{1, 2});
  board_.reboot_request();
  board_.text_request(1805);
  board_.setup_request();

  auto first = second.read();  // whichever handle reads takes the next one
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetId(), 26);
  EXPECT_EQ(first->GetWord(0), 1802);
  // Two bytes for the code 1802 and two for the data.
  EXPECT_EQ(first->GetLength(), 4);
  EXPECT_EQ(host_->read()->GetId(), 38);

  DWORD status = 0;
  // Five bytes hold the 4-byte header and one payload byte, the low half of 1805 (0x070D), so 0x0D
  // is what arrives. The rest of that message isn't delivered later: the next read already gives
  // 4095.
  auto cut = host_->read(kAnswerWithin, 5, &status);  // a buffer shorter than the message
  EXPECT_EQ(status, plat::ERROR_MORE_DATA);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->GetId(), 23);
  EXPECT_EQ(*cut->Payload(0), 1805 & 0xFF);
  EXPECT_EQ(second.read()->GetId(), 4095);
  expect_nothing_queued();
  EXPECT_EQ(board_.snapshot().handles_open, 2u);
}

TEST_F(BoardSim, AResetSilencesTheBoardForAWhile) {
  // Set before the reset, since the reset is what starts the silence.
  board_.set_reset_silence(1000ms);
  EXPECT_EQ(host_->reset(), plat::ERROR_SUCCESS);
  auto reset_at = Clock::now();
  host_->write(KpxMessage(KpxMsg::ReadTemperatures));
  EXPECT_FALSE(host_->read(100ms));  // the request during the silence goes unanswered
  ASSERT_TRUE(board_.snapshot().silent);
  // Poll as the library does after a reset: the board answers once the silence is over.
  std::optional<KpxMessage> answer;
  // The request is sent again in each round because one that falls into the silence is dropped
  // rather than answered late. The 5 s limit ends the loop if the board stays silent.
  while (!answer && Clock::now() - reset_at < 5s) {
    host_->write(KpxMessage(KpxMsg::ReadTemperatures));
    answer = host_->read(200ms);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetId(), 58);
  EXPECT_GE(Clock::now() - reset_at, 1000ms);
  EXPECT_EQ(board_.snapshot().resets, 1u);

}

TEST_F(BoardSim, RepliesCanBeDelayedOrDropped) {
  board_.delay_replies(58, 300ms);
  auto start = Clock::now();
  EXPECT_EQ(host_->ask(KpxMessage(KpxMsg::ReadTemperatures)).GetId(), 58);
  EXPECT_GE(Clock::now() - start, 300ms);

  // A count of 1 drops just the next reply. Two requests are written and one 68 is expected; if
  // the first had been answered after all, the second 68 would turn up in expect_nothing_queued in
  // place of the temperatures.
  board_.drop_replies(68, 1);
  host_->write(KpxMessage(KpxMsg::ReadVoltages));  // dropped
  EXPECT_EQ(host_->ask(KpxMessage(KpxMsg::ReadVoltages)).GetId(), 68);
  expect_nothing_queued();  // and only one came
}

TEST_F(BoardSim, TheSetUpIsRecordedAndTakenIntoTheThresholds) {
  KpxMessage volts = KpxMakeList(KpxMsg::SetVoltageThresholds);
  KpxAppendVoltageThreshold(volts, "Plus 5 Volts", 4.5f, 5.5f);
  KpxMessage temps = KpxMakeList(KpxMsg::SetTemperatureThresholds);
  KpxAppendTemperatureThreshold(temps, "Remote", 10, 45.5f, 55, 5, 42);
  // 44, 48 and 53 laid out byte by byte as the host sends them.
  KpxMessage info(KpxMsg::HostInformation);
  {
    KpxPayloadCursor out(info, 0);
    // The fixed part takes 16 bytes here and 22 in the loop, so the first counted string starts at
    // offset 38. The strings go out as os, bios, version and computer, the order in which the
    // board has to read them.
    out.PutDword(0).PutWord(3).PutWord(1).PutWord(2).PutDword(0).PutWord(1);
    for (int i = 0; i < 22; ++i) out.PutByte(0);
    out.PutCountedString("Windows NT 3.51").PutCountedString("Board 1.2").PutCountedString("Veltro Orvanta 4.0")
        .PutCountedString("HOST1");
    info.SetLength(static_cast<WORD>(out.Count()));
  }
  KpxMessage date(KpxMsg::Date);
  KpxPayloadCursor(date, 0).PutByte(6).PutByte(12).PutByte(19).PutWord(2026);
  // Three bytes and one word, starting with weekday 6.
  date.SetLength(5);
  KpxMessage time(KpxMsg::TimeAndZone);
  // The six letters are two abbreviations of three, WES and WED, without a separator. With 3
  // single bytes, a DWORD and a WORD before them the length is 3 + 4 + 2 + 6 = 15.
  KpxPayloadCursor(time, 0).PutByte(23).PutByte(59).PutByte(58).PutDword(0xFFC4).PutWord(0xFFC4).PutBytes("WESWED", 6);
  time.SetLength(15);
  const WORD setup[] = {55, 52, 49, 44, 48, 53};
  for (WORD id : setup) {
    if (id == 55)
      host_->write(volts);
    else if (id == 52)
      host_->write(temps);
    else if (id == 44)
      host_->write(info);
    else if (id == 48)
      host_->write(date);
    else if (id == 53)
      host_->write(time);
    else
      host_->write(word_message(49, 2));
  }
  // These messages get no reply that could show they were handled, so the test waits until all six
  // are on record before it compares their order.
  ASSERT_TRUE(board_.wait_received([](const auto& r) { return r.size() == 6; }, 5000ms));
  std::vector<WORD> order;
  for (const Received& r : board_.received()) order.push_back(r.message.GetId());
  EXPECT_EQ(order, std::vector<WORD>(std::begin(setup), std::end(setup)));

  HostReport h = board_.snapshot().host;
  EXPECT_EQ(h.host_state, 2);
  EXPECT_EQ(h.os, "Windows NT 3.51");
  EXPECT_EQ(h.bios, "Board 1.2");
  EXPECT_EQ(h.version, "Veltro Orvanta 4.0");
  EXPECT_EQ(h.computer, "HOST1");
  EXPECT_EQ(h.hard_reset, 1);
  EXPECT_EQ(h.power_switch, 2);
  EXPECT_EQ(h.line_power_ok, 1);
  EXPECT_EQ(h.weekday, 6);
  EXPECT_EQ(h.year, 2026);
  EXPECT_EQ(h.second, 58);
  // The bias is reported as it was sent, not sign-extended; only the text of show turns it into
  // -60.
  EXPECT_EQ(h.bias, 0xFFC4u);
  EXPECT_EQ(h.standard_abbreviation, "WES");
  EXPECT_EQ(h.daylight_abbreviation, "WED");
  EXPECT_EQ(board_.snapshot().malformed_writes, 0u);
  EXPECT_NE(execute(board_, "show").find("time 23:59:58 bias -60"), std::string::npos);

  float low = 0, high = 0;
  // Asking the board again shows that the new limits took effect and weren't merely recorded.
  EXPECT_TRUE(KpxReadVoltageThresholds(host_->ask(KpxMessage(73)), "Plus 5 Volts", &low, &high));
  EXPECT_EQ(low, 4.5f);
  EXPECT_EQ(high, 5.5f);
  float t[5];
  EXPECT_TRUE(KpxReadTemperatureThreshold(host_->ask(KpxMessage(72)), 1, nullptr, 0, &t[0], &t[1], &t[2], &t[3], &t[4]));
  EXPECT_EQ(t[1], 45.5f);
}

// The host's side of an update as the update session runs it, against the board.
class UpdateHost {
 public:
  // Both arguments are kept as references, so the host and the image must outlive this object.
  UpdateHost(Host& host, const Bytes& image) : host_(host), image_(image) {}

  // Waits for the board's request, then downloads; returns the board's last answer id.
  WORD download(WORD expected_request) {
    auto request = host_.read();
    EXPECT_TRUE(request && request->GetId() == expected_request);
    if (!request) return 0;
    // The board chooses the block size and puts it in the first word of its request.
    WORD block = request->GetWord(0);
    for (WORD counter = 0;; ++counter) {
      std::size_t at = std::size_t(counter) * block;
      // A block shorter than the block size marks the end. 1280 bytes in blocks of 512 go out as
      // 512, 512 and 256; an image of 1024 would need a third block with no data, for which n is
      // 0.
      std::size_t n = at >= image_.size() ? 0 : std::min<std::size_t>(block, image_.size() - at);
      KpxMessage m(KpxMsg::UpdateBlock);
      m.SetWord(0, counter);
      if (n) std::memcpy(m.Payload(2), image_.data() + at, n);
      // The counter word takes two bytes ahead of the data.
      m.SetLength(static_cast<WORD>(n + 2));
      KpxMessage answer = host_.ask(m);
      if (answer.GetId() == KpxMsg::UpdateBlockAck && n < block) {
        host_.write(KpxMessage(KpxMsg::UpdateEnd));
        return answer.GetId();
      }
      // A full block that was acknowledged leads to the next one. Any other answer, such as a nak
      // or the board's own UpdateEnd, goes to the caller, and UpdateEnd isn't sent from here.
      if (answer.GetId() != KpxMsg::UpdateBlockAck) return answer.GetId();
    }
  }

 private:
  Host& host_;
  const Bytes& image_;
};

TEST_F(BoardSim, TheUpdateExchangeCompletes) {
  Bytes image(1280);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  board_.set_block_size(512);
  // Refuses the second block, counted from 0. It takes effect once: the first download ends in a
  // nak, the second passes the same block.
  board_.nak_block(1, 0x55);

  host_->write(KpxMakeBeginUpdate(1));
  EXPECT_EQ(host_->read()->GetId(), KpxMsg::VerifyUpdate);
  host_->write(KpxMessage(KpxMsg::VerifyAck));
  auto request = host_->read();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->GetId(), KpxMsg::UpdateApplication);
  EXPECT_EQ(request->GetWord(0), 512);
  // No voltage readings are expected for this request. The next message has to be
  // UpdateApplication again, which download checks first.
  host_->write(KpxMessage(KpxMsg::ReadVoltages));  // the session starts and waits for a request
  UpdateHost session(*host_, image);
  EXPECT_EQ(session.download(KpxMsg::UpdateApplication), KpxMsg::UpdateBlockNak);
  EXPECT_EQ(session.download(KpxMsg::UpdateApplication), KpxMsg::UpdateBlockAck);  // asked again: from 0

  // UpdateEnd isn't answered, so the test waits for its record before it looks at the counters and
  // the stored image.
  ASSERT_TRUE(board_.wait_received([](const auto& r) { return r.back().message.GetId() == KpxMsg::UpdateEnd; },
                                   5000ms));
  Board::Snapshot s = board_.snapshot();
  EXPECT_EQ(s.updates_completed, 1);
  EXPECT_EQ(s.naks_sent, 1);
  EXPECT_EQ(s.update, UpdateState::idle);
  EXPECT_EQ(s.images[1], image);
  expect_nothing_queued();  // the host's 138 ends the session: no 13 for it

  // The board may end a download itself, and a refused verify ends the exchange.
  board_.end_at_block(0);
  board_.start_update(0, 100);
  EXPECT_EQ(host_->read()->GetId(), KpxMsg::VerifyUpdate);
  host_->write(KpxMessage(KpxMsg::VerifyAck));
  // The board answers block 0 with UpdateEnd, so download returns after a single block and the
  // stored BIOS image is the first 100 bytes.
  EXPECT_EQ(UpdateHost(*host_, image).download(KpxMsg::UpdateBios), KpxMsg::UpdateEnd);
  EXPECT_EQ(board_.snapshot().images[0], Bytes(image.begin(), image.begin() + 100));
  board_.start_update(0, 100);
  EXPECT_EQ(host_->read()->GetId(), KpxMsg::VerifyUpdate);
  host_->write(KpxMakeVerifyRefusal());
  // The refusal, id 67, gets no reply either, so its record is what shows that the board has dealt
  // with it.
  ASSERT_TRUE(board_.wait_received([](const auto& r) { return r.back().message.GetId() == 67; }, 5000ms));
  EXPECT_EQ(board_.snapshot().update, UpdateState::idle);
  expect_nothing_queued();
}

// A console firmware stand-in: answers every packet with the same bytes.
class EchoConsole : public ConsoleFirmware {
 public:
  // The packet is sent back within the call, so nothing of it has to be kept after the return.
  void from_host(std::span<const std::uint8_t> packet, ConsoleLink& link) override { link.send_to_host(packet); }
};

TEST_F(BoardSim, ConsolePacketsReachTheConsoleFirmware) {
  KpxMessage attention(KpxMsg::ConsoleToBoard);
  *attention.Payload(0) = 0x8A;
  attention.SetLength(1);
  host_->write(attention);
  expect_nothing_queued();  // no console firmware: recorded only
  board_.set_console(std::make_unique<EchoConsole>());
  // The queue was found empty just before, so the next message can only be the echo.
  KpxMessage echo = host_->ask(attention);
  EXPECT_EQ(echo.GetId(), KpxMsg::ConsoleFromBoard);
  EXPECT_EQ(echo.GetLength(), 1);
  EXPECT_EQ(*echo.Payload(0), 0x8A);
}

TEST_F(BoardSim, TheControlInterfaceInjectsAndShows) {
  EXPECT_EQ(execute(board_, "indicate 1811 0x01 0x02"), "ok\n");
  auto indication = host_->read();
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->GetWord(0), 1811);
  EXPECT_EQ(indication->GetLength(), 4);
  EXPECT_EQ(execute(board_, "send 57"), "ok\n");  // a stray reply
  EXPECT_EQ(host_->read()->GetId(), 57);
  EXPECT_EQ(execute(board_, "voltage -12 -11.5"), "ok\n");
  EXPECT_EQ(KpxReadVoltage(host_->ask(KpxMessage(25)), "Minus 12 Volts"), 1150);
  host_->write(KpxMakeUser("admin", "Admin", "secret"));
  // Takes the reply to the user message off the queue, which also makes sure that the user is
  // stored before show is called.
  host_->read();
  std::string received = execute(board_, "received");
  EXPECT_NE(received.find("id 25 length 0"), std::string::npos) << received;
  // 73 65 63 is "sec" in the hex form that received prints, the start of the password.
  EXPECT_EQ(received.find("73 65 63"), std::string::npos);  // the password is not shown
  EXPECT_NE(execute(board_, "show").find("user admin (Admin)"), std::string::npos);
  // rfind with position 0 tests for a prefix. The three lines fail for different reasons: a
  // missing argument, an unknown rail, and a console command in a test that has set no console.
  EXPECT_EQ(execute(board_, "indicate").rfind("error", 0), 0u);
  EXPECT_EQ(execute(board_, "voltage +7 1").rfind("error", 0), 0u);
  EXPECT_EQ(execute(board_, "console x").rfind("error", 0), 0u);
}

}  // namespace
