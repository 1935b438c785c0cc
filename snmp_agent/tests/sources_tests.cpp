// Detection and the value sources, against a stand-in for each monitoring service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent.h"
#include "legacy_peer.h"
#include "msglib/zrvobject.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/temp_machine.h"
#include "snmp_test_support.h"

namespace {
using namespace plat;
using namespace vltsnmp_test;
using vltsnmp::Values;

// Stands in for the monitoring service's request pipe: answers the open (1004) and the
// current-values request (1002, code 9) with a record the test sets.
class ServicePeer {
 public:
  // Sets what later requests are answered with and sends nothing itself. The default length of 32
  // is exactly the eight LONGs, so a test gives 31 or 36 for a short or long reply. The lock keeps
  // serve from sending half of one record and half of another.
  void reply(const LONG (&words)[8], DWORD result = 0, DWORD length = 32, DWORD open_status = 0) {
    std::lock_guard lock(mutex_);
    std::memcpy(words_, words, sizeof words_);
    result_ = result;
    length_ = length;
    open_status_ = open_status;
  }
  int connections() const { return connections_; }

 private:
  // Handles one client for as long as it stays: every message gets one answer, and the loop ends
  // when RecvMessage fails, as it does once the client is gone. Request payloads are freed unread,
  // since the code and argument alone choose the answer.
  void serve(HANDLE pipe) {
    ++connections_;
    ZrvObject connection(pipe);
    for (;;) {
      NpMessage m;
      if (connection.RecvMessage(&m) != 0) break;
      std::free(m.payload);
      std::lock_guard lock(mutex_);
      if (m.code == ZRV_REQUEST_OPEN) {
        connection.SendStatus(open_status_, 0, 0);
      } else if (m.code == ZRV_REQUEST_IO_CONTROL && m.argument == 9) {
        // Eight bytes larger than the record, so a length_ of up to 40 sends zeros after the words
        // instead of reading past the buffer.
        BYTE out[40] = {};
        std::memcpy(out, words_, sizeof words_);
        connection.SendMessage(out, length_, result_, 0, 0);
      } else {
        connection.SendStatus(ZRV_STATUS_UNKNOWN_REQUEST, 0, 0);
      }
    }
    connection.handle = INVALID_HANDLE_VALUE;  // the stand-in disconnects and closes the instance
  }
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  LONG words_[8] = {};
  DWORD result_ = 0, length_ = 32, open_status_ = 0;
  testkit::PipeStandIn server_{"\\\\.\\pipe\\VLT_ZRV", 8000, [this](HANDLE pipe) { serve(pipe); }};
};

class Sources : public ::testing::Test {
 protected:
  // Both are globals of the agent, so values and flags left by one test would otherwise show up in
  // the next.
  void SetUp() override {
    Values = vltsnmp::MibValues{};
    vltsnmp::SystemDetectionFlags = 0;
  }
  testkit::TempNet net_;
};

TEST_F(Sources, NothingRunsNothingIsDetected) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vltsnmp::DetectSystem(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "no pipe: no waiting";
  // A marker value: the failed call must leave the caller's variable untouched.
  DWORD word = 7;
  EXPECT_EQ(GetLegacyUpsStatus(".", &word), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(word, 7u);
}

TEST_F(Sources, K20ValuesComeFromTheMonitoringService) {
  ServicePeer service;
  // The first two words are in tenths, so 2534 reads as 253 and -255 as -25. The others pass
  // unscaled, the negative one as its magnitude: -1190 reads as 1190.
  service.reply({2534, -255, 498, 1205, -1190, 0, 0, 0});
  {
    // Lives only for the detection, so the reads further down have just the ServicePeer to draw
    // on.
    LegacyPeer responder(8);  // the service's own answer to the driver-type query
    EXPECT_EQ(vltsnmp::DetectSystem(), 0x2000u | 0x40000u);
  }
  vltsnmp::SystemDetectionFlags = 0x4 | 0x2000 | 0x40000;
  // Detection may have connected already, so only the difference counts.
  int before = service.connections();
  EXPECT_EQ(get_number({15, 4, 0}), 253);
  EXPECT_EQ(service.connections(), before + 1) << "one connection per read";
  EXPECT_EQ(get_number({15, 5, 0}), -25) << "truncated toward zero";
  EXPECT_EQ(get_number({15, 6, 0}), 498);
  EXPECT_EQ(get_number({15, 8, 0}), 1205);
  EXPECT_EQ(get_number({15, 9, 0}), 1190);
  EXPECT_EQ(get_number({15, 2, 0}), 0) << "the earlier service's channels only";
  EXPECT_EQ(get_number({13, 2, 0}), 1);
  EXPECT_EQ(get_number({13, 3, 0}), 0);

  // A failed read keeps the value read before.
  struct Failure {
    DWORD result, length, open_status;
  } failures[] = {{170, 32, 0}, {0, 31, 0}, {0, 32, 2}};
  for (auto f : failures) {
    // In turn a non-zero result, a reply one byte short and a refused open. Had the reply been
    // accepted, 9990 would read as 999.
    service.reply({9990, 0, 0, 0, 0, 0, 0, 0}, f.result, f.length, f.open_status);
    EXPECT_EQ(get_number({15, 4, 0}), 253) << f.result << " " << f.length << " " << f.open_status;
  }
  service.reply({9990, 0, 0, 0, 0, 0, 0, 0}, 0, 36);
  EXPECT_EQ(get_number({15, 4, 0}), 999) << "a longer reply is fine";
}

TEST_F(Sources, TheEarlierServiceOnTesselHardware) {
  LegacyPeer legacy(1);
  legacy.answer(0x8001E018, {0, 0x3F});  // six bits: only bits 0-4 count
  legacy.answer(0x8001E028, {0, 1});
  legacy.answer(0x8001E030, {0, 1});
  legacy.answer(0x8001E024, {0, 0});
  legacy.answer(0x8001E014, {0, 1});
  // Entry i is the channel behind variable 15.(i + 2), and it answers 100 + i: channel 4 is entry
  // 2, so 15.4 reads 102.
  const DWORD channels[9] = {6, 5, 4, 17, 0, 1, 2, 3, 7};
  // The peer's key holds the channel in its upper 32 bits. The cast must come before the shift, as
  // shifting a 32-bit value by 32 is undefined.
  for (DWORD i = 0; i < 9; ++i) legacy.answer(0x8001E008 + (static_cast<unsigned long long>(channels[i]) << 32), {0, 100 + i});
  vltsnmp::TakeInventory();
  EXPECT_EQ(vltsnmp::SystemDetectionFlags, 0x1000u | 0x10000u);
  EXPECT_EQ(get_text({2, 5, 0}), "Veltro Zarvel Service Version 1.5 is RUNNING");
  EXPECT_EQ(get_number({10, 1, 0}), 1);
  EXPECT_EQ(get_number({10, 2, 0}), 5);
  EXPECT_EQ(get_number({11, 2, 0}), 1);
  EXPECT_EQ(get_number({11, 3, 0}), 1);
  EXPECT_EQ(get_number({13, 1, 0}), 1);
  EXPECT_EQ(get_number({14, 2, 0}), 1);
  EXPECT_EQ(get_number({13, 2, 0}), 0);
  EXPECT_EQ(get_number({13, 3, 0}), 1);
  for (UINT n = 2; n <= 10; ++n) {
    LONG want = n == 5 ? 0 : static_cast<LONG>(100 + n - 2);  // no temperature 2 on Tessel hardware
    EXPECT_EQ(get_number({15, n, 0}), want) << "15." << n;
  }
  // The requests on the wire: 12-byte device requests (the watchdog asks with 99), 208-byte DVM.
  bool saw_watchdog = false, saw_dvm = false;
  for (const auto& r : legacy.requests()) {
    DWORD code = 0, data = 0;
    std::memcpy(&code, r.data(), 4);
    // The data word lies at offset 8. A shorter request leaves it 0 and fails the size check of
    // its branch.
    if (r.size() >= 12) std::memcpy(&data, r.data() + 8, 4);
    if (code == 0x812) {
      EXPECT_EQ(r.size(), 208u);
    } else if (code == 0x8001E030) {
      saw_watchdog = true;
      EXPECT_EQ(r.size(), 12u);
      EXPECT_EQ(data, 99u);
    } else if (code == 0x8001E008) {
      saw_dvm = true;
      EXPECT_EQ(r.size(), 208u);
    } else {
      EXPECT_EQ(r.size(), 12u) << std::hex << code;
    }
  }
  // Without these two checks the loop would also pass if such requests had never been sent.
  EXPECT_TRUE(saw_watchdog);
  EXPECT_TRUE(saw_dvm);

  // A DVM request answered with a non-zero status keeps the value; the 12-byte replies' status
  // is not examined.
  legacy.answer(0x8001E008 + (4ull << 32), {1, 777});
  EXPECT_EQ(get_number({15, 4, 0}), 102);
  DWORD value = 0;
  // Called directly, the function hands back the peer's status, here 1.
  EXPECT_EQ(GetLegacyDvm(".", &value, 4), 1u);
  // Status 1 again, but the data changes from 1 to 0 and 13.3 follows it.
  legacy.answer(0x8001E014, {1, 0});
  EXPECT_EQ(get_number({13, 3, 0}), 0);
}

TEST_F(Sources, ALegacyAnswerOfTwoKindsSetsNoHardwareBit) {
  LegacyPeer legacy(3);
  EXPECT_EQ(vltsnmp::DetectSystem(), 0x1000u);
  vltsnmp::SystemDetectionFlags = 0x1000;
  vltsnmp::DescribeSystem();
  EXPECT_EQ(get_text({2, 4, 0}), "");
  legacy.answer(0x8001E008 + (17ull << 32), {0, 42});
  EXPECT_EQ(get_number({15, 5, 0}), 42) << "temperature 2 where the hardware is not Tessel";
}

// A silent earlier service does not hold the SNMP thread for good.
TEST_F(Sources, ASilentLegacyServerIsGivenUpOn) {
  // Nobody serves this instance: a client can open it and send, but no reply comes, so the call
  // has to end by its own limit.
  HANDLE pipe = CreateNamedPipe("\\\\.\\pipe\\QorZarv", PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 8000, 8000, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Set after the ASSERT, whose early return would otherwise leave the fast clock on for later
  // tests. The five seconds below are real time, which the scale does not touch.
  clock::set_scale(100);  // the reply limit in clock time
  DWORD word = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetLegacyUpsStatus(".", &word), ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  clock::set_scale(1);
  CloseHandle(pipe);
}

}  // namespace
