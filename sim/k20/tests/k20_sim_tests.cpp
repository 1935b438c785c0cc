// The K20 simulator through its socket, spoken to with the raw device protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "k20sim/control.h"
#include "k20sim/k20_device.h"
#include "plat/device_protocol.h"
#include "plat/testing/temp_machine.h"

namespace {

namespace fs = std::filesystem;
namespace wire = plat::devices::wire;
using namespace k20sim;
using Bytes = std::vector<std::uint8_t>;

struct Answer {
  std::uint32_t tag;
  std::uint32_t status;
  Bytes data;
};

// One handle on the device, spoken to frame by frame.
class RawHandle {
 public:
  // Waits for the answer to the open request, so a test starts with a handle the device has
  // accepted.
  explicit RawHandle(const fs::path& root) : fd_(wire::connect_socket(wire::socket_path(root, "TAVRIX"))) {
    EXPECT_GE(fd_, 0);
    send(wire::Op::open, 0, 0xC0000000u, 0);
    EXPECT_EQ(receive()->status, 0u);
  }
  ~RawHandle() { ::close(fd_); }

  void send(wire::Op op, std::uint32_t tag, std::uint32_t arg, std::uint32_t size, const Bytes& payload = {}) {
    // Header and payload go out in a single send(), because receive() and the device protocol work
    // frame by frame.
    Bytes frame(sizeof(wire::RequestHeader) + payload.size());
    wire::RequestHeader header{static_cast<std::uint32_t>(op), tag, arg, size};
    std::memcpy(frame.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // The next answer within `ms` real milliseconds, or none.
  std::optional<Answer> receive(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    // One recv() is taken as one whole frame, so the buffer must be larger than any answer
    // expected here.
    Bytes frame(70000);
    ssize_t got = ::recv(fd_, frame.data(), frame.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(wire::ResponseHeader))) return std::nullopt;
    wire::ResponseHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    return Answer{header.tag, header.status, Bytes(frame.begin() + sizeof header, frame.begin() + got)};
  }
  // Takes the next frame as its answer without comparing tags, so no read on this handle may
  // complete in between. A missing answer becomes status 0xFFFFFFFF, which fails the caller's
  // checks without dereferencing an empty optional.
  Answer control(std::uint32_t code, const Bytes& in, std::uint32_t out_size) {
    send(wire::Op::control, ++tag_, code, out_size, in);
    auto answer = receive();
    EXPECT_TRUE(answer);
    return answer.value_or(Answer{0, 0xFFFFFFFF, {}});
  }
  // Shares the counter with control() but adds 1000, which keeps read tags apart from control
  // tags: the first read on a new handle has tag 1001.
  void start_read(std::uint32_t size = status_record_size) { send(wire::Op::read, 1000 + ++tag_, 0, size); }

 private:
  int fd_;
  std::uint32_t tag_ = 0;
};

// Mirrors the 40-byte status record, so it can be filled with one memcpy.
struct Record {
  std::uint32_t pending, asserted;
  std::int32_t words[8];
};

Record record_of(const Answer& answer) {
  Record r{};
  EXPECT_EQ(answer.data.size(), status_record_size);
  // A wrong size is reported above without ending the test, so the copy is limited to what arrived
  // and the rest stays zero.
  std::memcpy(&r, answer.data.data(), std::min<std::size_t>(answer.data.size(), sizeof r));
  return r;
}

Bytes words(std::initializer_list<std::int32_t> values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

class K20SimTest : public ::testing::Test {
 protected:
  void SetUp() override { device_.serve(root_); }
  void TearDown() override { device_.stop(); }
  // The order of these members matters: root_ is initialised from net_, and device_ is destroyed
  // before the temporary machine it was serving on.
  plat::testkit::TempNet net_{"K20BOX"};
  fs::path root_ = net_.root();
  K20Device device_;
};

TEST_F(K20SimTest, ReadingPastAThresholdRaisesAndClearsItsCondition) {
  RawHandle handle(root_);
  handle.start_read();
  EXPECT_FALSE(handle.receive(50)) << "a read waits while nothing changed";

  device_.set_reading(thermal1, 9050);  // past upper warning 75.00 and upper fatal 90.00
  Record raised = record_of(*handle.receive());
  std::uint32_t both = (1u << condition_bit(upper_fatal, thermal1)) | (1u << condition_bit(upper_warning, thermal1));
  EXPECT_EQ(raised.pending, both);
  EXPECT_EQ(raised.asserted, both);
  EXPECT_EQ(raised.words[thermal1], 9050);
  EXPECT_EQ(condition_bit(upper_fatal, thermal1), 29);

  device_.set_reading(thermal1, 8000);  // back under fatal, still over warning
  // The change came while no read was waiting, so it was kept pending and this read is answered
  // right away.
  handle.start_read();
  Record cleared = record_of(*handle.receive());
  // Bit 29 is pending but no longer asserted, which means cleared. The warning bit didn't change,
  // so it appears only in the asserted word.
  EXPECT_EQ(cleared.pending, 1u << 29);
  EXPECT_EQ(cleared.asserted, 1u << condition_bit(upper_warning, thermal1));

  // A sensor the enable mask leaves out raises nothing; fan and door have bits of their own.
  device_.set_enable_mask(0x7F & ~(1u << sensor_bit(plus12)));
  // 1500 is past the upper fatal limit of 1320, but +12 is bit 1 and the mask is now 0x7D.
  device_.set_reading(plus12, 1500);
  device_.set_fan_running(false);
  device_.set_door_open(true);
  // Fan and door changed with no read waiting, so both arrive together in one record.
  handle.start_read();
  Record fan_door = record_of(*handle.receive());
  EXPECT_EQ(fan_door.pending, (1u << fan_bit) | (1u << door_bit));
  EXPECT_EQ(fan_door.words[7], 0);  // fan stopped and door open
}

TEST_F(K20SimTest, ControlsHaveExactSizes) {
  RawHandle handle(root_);
  struct Row {
    std::uint32_t code;
    Bytes in;
    std::uint32_t out_size;
    // 122 is the answer to a buffer that is too small, and 1 the answer to an unknown control
    // code.
    std::uint32_t status;
    std::size_t returned;
  };
  const Bytes record = words({1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes word = words({9});
  // The rows run in order on one handle and the set rows really change the device. Set controls
  // return no data even with room for 32 bytes. control_code(10) falls in the gap between setting
  // and getting the watchdog, so it is unknown.
  const Row rows[] = {
      {control_code(0), record, 32, 0, 0},  {control_code(3), record, 32, 0, 0},
      {control_code(0), Bytes(31), 32, 122, 0},
      {control_code(4), Bytes(32), 32, 0, 32}, {control_code(7), Bytes(32), 32, 0, 32},
      {ctl_current_values, Bytes(32), 32, 0, 32}, {ctl_current_values, Bytes(31), 31, 122, 0},
      {ctl_set_watchdog, word, 4, 0, 0},    {ctl_set_watchdog, Bytes(3), 3, 122, 0},
      {ctl_get_watchdog, Bytes(4), 4, 0, 4}, {ctl_get_mask, Bytes(4), 4, 0, 4},
      {ctl_set_mask, words({0x7F}), 4, 0, 0}, {ctl_get_word, Bytes(4), 4, 0, 4},
      {ctl_set_word, word, 4, 0, 0},        {ctl_get_revision, Bytes(4), 3, 122, 0},
      {ctl_next_log_entry, Bytes(84), 84, 0, 84}, {ctl_next_log_entry, Bytes(84), 83, 122, 0},
      {control_code(10), {}, 4, 1, 0},      {0x22000, {}, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.code);
    Answer answer = handle.control(row.code, row.in, row.out_size);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.data.size(), row.returned);
  }
}

TEST_F(K20SimTest, SetControlsRoundTripThroughTheirOwnGets) {
  RawHandle handle(root_);
  for (int kind = 0; kind < kind_count; ++kind) {
    // The first word differs for each kind, so a record stored under the wrong kind would show.
    // The 99 in word 7 must come back as 0, because the device clears that word.
    Bytes record = words({100 + kind, 2, 3, 4, 5, 6, 7, 99});
    ASSERT_EQ(handle.control(control_code(kind), record, 32).status, 0u);
  }
  // Gets start only after all four sets, so a set that overwrote another kind's record would be
  // noticed.
  for (int kind = 0; kind < kind_count; ++kind) {
    Answer got = handle.control(control_code(4 + kind), Bytes(32), 32);
    EXPECT_EQ(got.data, words({100 + kind, 2, 3, 4, 5, 6, 7, 0})) << "kind " << kind;
  }
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {ctl_set_watchdog, ctl_get_watchdog}, {ctl_set_mask, ctl_get_mask}, {ctl_set_word, ctl_get_word}};
  for (auto [set, get] : pairs) {
    handle.control(set, words({0x35}), 4);
    EXPECT_EQ(handle.control(get, Bytes(4), 4).data, words({0x35}));
  }
}

TEST_F(K20SimTest, LogIsReadInOrderThenEndsAndRestartsAtEachOpen) {
  // Byte 8 becomes 0x41 and 0x48, which lets the second read below be recognised by its data byte.
  for (std::uint8_t type : {1, 8}) {
    std::array<std::uint8_t, log_entry_size> entry{};
    entry[0] = type;
    entry[8] = 0x40 + type;
    device_.add_log_entry(entry);
  }
  RawHandle first(root_);
  EXPECT_EQ(first.control(ctl_next_log_entry, Bytes(84), 84).data[0], 1);
  EXPECT_EQ(first.control(ctl_next_log_entry, Bytes(84), 84).data[8], 0x48);
  EXPECT_EQ(first.control(ctl_next_log_entry, Bytes(84), 84).data[0], 255);
  EXPECT_EQ(first.control(ctl_next_log_entry, Bytes(84), 84).data[0], 255);
  // The first handle is still open at the end of the log; the second has its own cursor and starts
  // at entry 0.
  RawHandle second(root_);
  EXPECT_EQ(second.control(ctl_next_log_entry, Bytes(84), 84).data[0], 1);
}

TEST_F(K20SimTest, FaultsFailReadsAndControlsAndHoldControls) {
  RawHandle handle(root_);
  handle.start_read();
  device_.fail_next_read(31);  // the read already waiting fails
  EXPECT_EQ(handle.receive()->status, 31u);

  // Set before raise(), which finds no read waiting and leaves bit 23 pending. The read that
  // follows gets the record cut to 12 bytes: both masks and the first sensor word.
  device_.short_next_read(12);
  device_.raise(23);
  handle.start_read();
  EXPECT_EQ(handle.receive()->data.size(), 12u);

  device_.fail_next_control(ctl_get_mask, 1117);
  EXPECT_EQ(handle.control(ctl_get_mask, Bytes(4), 4).status, 1117u);
  EXPECT_EQ(handle.control(ctl_get_mask, Bytes(4), 4).status, 0u);  // once only

  device_.short_next_control(ctl_current_values, 20);
  // The cut is used up by one answer, so the same control returns all 32 bytes next time.
  EXPECT_EQ(handle.control(ctl_current_values, Bytes(32), 32).data.size(), 20u);
  EXPECT_EQ(handle.control(ctl_current_values, Bytes(32), 32).data.size(), 32u);

  device_.hold_control(ctl_current_values);
  // Sent by hand because control() would wait for the answer that is being held. Tag 77 identifies
  // it when it comes at last.
  handle.send(wire::Op::control, 77, ctl_current_values, 32);
  EXPECT_FALSE(handle.receive(50));
  // A held control holds up nothing else.
  EXPECT_EQ(handle.control(ctl_get_watchdog, Bytes(4), 4).status, 0u);
  device_.release_control(ctl_current_values);
  auto released = handle.receive();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->tag, 77u);
  EXPECT_EQ(released->data.size(), 32u);
}

TEST_F(K20SimTest, CommandsDriveTheDevice) {
  struct Row {
    const char* line;
    bool ok;
  };
  // Order matters: "state 5" has to follow the fan and door commands, which would otherwise
  // compute word 7 again. The refused "log add 300" fails before anything is stored, so the log
  // ends with one entry.
  const Row rows[] = {
      {"set t1 9100", true}, {"set -12 -1250", true}, {"threshold lw +5 480", true}, {"mask 0x3f", true},
      {"fan stopped", true}, {"door open", true}, {"state 5", true}, {"watchdog 30", true},
      {"raise 23", true}, {"clear 23", true}, {"post 0x20000020 0x20000000", true},
      {"log add 8 99 12 31 23 59 58 0x34 0x12", true}, {"fail-read 31", true}, {"short-read 8", true},
      {"fail-control 0x8001E020 1117", true}, {"short-control 0x8001E058 40", true}, {"hold 0x8001E020", true}, {"release 0x8001E020", true},
      {"set t9 1", false}, {"set t1", false}, {"set t1 12x", false}, {"raise 32", false},
      {"threshold xx t1 1", false}, {"fan maybe", false}, {"log add 300 1 1 1 1 1 1", false}, {"reboot", false},
  };
  // rfind() from position 0 can match only at the start, so this tests for the prefix "ok".
  for (const Row& row : rows) EXPECT_EQ(execute(device_, row.line).rfind("ok", 0) == 0, row.ok) << row.line;
  auto s = device_.snapshot();
  EXPECT_EQ(s.values[thermal1], 9100);
  EXPECT_EQ(s.values[minus12], -1250);
  EXPECT_EQ(s.thresholds[lower_warning][plus5], 480);
  EXPECT_EQ(s.enable_mask, 0x3Fu);
  EXPECT_EQ(s.values[7], 5);
  EXPECT_EQ(s.watchdog, 30u);
  EXPECT_EQ(s.log_entries, 1u);
  EXPECT_FALSE(s.fan_running);
  EXPECT_TRUE(s.door_open);
}

TEST_F(K20SimTest, ControlSocketReachesARunningSimulator) {
  // The fixture serves the device but no control server, and send_command() reports that as an
  // error text.
  EXPECT_EQ(send_command(root_, "TAVRIX", "set t2 4200").rfind("error", 0), 0u);  // nobody listens yet
  // Named in lower case here and addressed in upper case below, so both spellings must lead to the
  // same socket.
  ControlServer control(root_, "tavrix", device_);
  EXPECT_EQ(send_command(root_, "TAVRIX", "set t2 4200"), "ok\n");
  // T1 still has its starting value of 3500, and 4200 shows that the earlier command reached this
  // device.
  EXPECT_NE(send_command(root_, "TAVRIX", "show").find("values 3500 4200"), std::string::npos);
  EXPECT_EQ(send_command(root_, "TAVRIX", "bogus").rfind("error", 0), 0u);
}

}  // namespace
