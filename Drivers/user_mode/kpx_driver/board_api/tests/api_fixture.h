// A temporary machine, optionally with the board simulator serving "\\.\KPX", and the driver
// library attached in this process as its loader would attach it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "Krlapi.h"
#include "KpxMessage.h"
#include "LifeCycle.h"
#include "MessageQueue.h"
#include "ZarvApi.h"
#include "boardsim/board.h"
#include "plat/handles.h"
#include "plat/testing/temp_machine.h"

using namespace std::chrono_literals;

class ApiMachine : public ::testing::Test {
 protected:
  static constexpr const char* kMiscQueue = "KPX_MiscQ";
  static constexpr const char* kEventQueue = "KPX_EventQ";

  // with_board: the board device is there when the library attaches.
  void Start(bool with_board) {
    net_.emplace("BOARD");
    if (with_board) board_.serve(net_->root());
    ZarvApiResetForTests();
    attached_ = DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != FALSE;
  }
  void TearDown() override {
    if (attached_) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    board_.stop();
  }

  HANDLE OpenBoard() {
    HANDLE h = ZarvDvrOpen();
    EXPECT_NE(h, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(ZarvDvrGetId(), ZARV_DRIVER_BOARD);
    return h;
  }

  std::vector<KpxMessage> Received(WORD id) {
    std::vector<KpxMessage> out;
    for (auto& r : board_.received())
      if (r.message.GetId() == id) out.push_back(r.message);
    return out;
  }
  bool AwaitReceived(WORD id, std::size_t n, std::chrono::milliseconds limit = 10s) {
    return board_.wait_received(
        [&](const std::vector<boardsim::Received>& all) {
          std::size_t k = 0;
          for (auto& r : all) k += r.message.GetId() == id;
          return k >= n;
        },
        limit);
  }
  // Waits until `n` set-ups in all reached the board (each ends with the time, 53).
  bool AwaitSetUps(std::size_t n, std::chrono::milliseconds limit = 20s) {
    return AwaitReceived(KpxMsg::TimeAndZone, n, limit);
  }
  // The records of a shared queue with this id, taken out.
  static int Drain(const char* queue, WORD id) {
    MessageQueue q(queue, 40, "KPX_QUEUE_MUTEX");
    int n = 0;
    KpxMessage m;
    while (q.Get(m)) n += m.GetId() == id;
    return n;
  }

  std::optional<plat::testkit::TempNet> net_;
  boardsim::Board board_;
  bool attached_ = false;
};
