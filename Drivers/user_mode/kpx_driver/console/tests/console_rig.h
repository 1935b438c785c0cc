// Where the console API's tests find a board: the console firmware joined to each new session
// through an in-memory transport (the session owns the transport; the firmware answers into it
// for as long as it lives), or the whole stack under the local transport.
#pragma once
#include <dirent.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ConsoleApi.h"
#include "Krlapi.h"
#include "LifeCycle.h"
#include "ZarvApi.h"
#include "boardsim/board.h"
#include "boardsim/board_console.h"
#include "boardsim/board_console_firmware.h"
#include "memory_transport.h"
#include "plat/testing/temp_machine.h"

namespace consoletest {

inline constexpr const char* kUser = "operator";
inline constexpr const char* kPassword = "secret";

// Threads of this process now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// Waits (bounded, real time) until the process has `n` threads: an ended thread may linger in
// the process's list for a moment after it was joined. Returns the count then.
inline int SettledThreadCount(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int now = ThreadCount();
  while (now != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ThreadCount();
  }
  return now;
}

// What a test reaches a board through.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual boardsim::BoardConsole& Firmware() = 0;
  // The connect call of the rig's transport.
  virtual DWORD Connect(KpxConsoleHandle* out, const char* user, const char* password) = 0;
};

class MemoryRig : public Rig {
 public:
  MemoryRig() {
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    firmware_ = std::make_unique<boardsim::BoardConsole>(
        [this](const std::vector<BYTE>& packet) {
          std::lock_guard hold(mutex_);
          if (transport_) transport_->Deliver(packet);
        },
        state);
  }
  ~MemoryRig() override { firmware_.reset(); }  // its worker sends into transport_

  boardsim::BoardConsole& Firmware() override { return *firmware_; }
  TransportFactory Factory() {
    return [this](int type) -> ConsoleTransport* {
      if (type != KPX_TRANSPORT_LOCAL) return nullptr;
      return new Transport(*this);
    };
  }
  DWORD Connect(KpxConsoleHandle* out, const char* user, const char* password) override {
    return kpxconsole::Connect(out, Factory(), KPX_TRANSPORT_LOCAL, nullptr, nullptr, user, password);
  }

 private:
  // Plugged into the rig while it lives.
  class Transport : public kpxtest::MemoryTransport {
   public:
    explicit Transport(MemoryRig& rig) : rig_(rig) {
      SetPeer([&rig](const std::vector<BYTE>& bytes) { rig.firmware_->FromHost(bytes); });
      std::lock_guard hold(rig_.mutex_);
      rig_.transport_ = this;
    }
    ~Transport() override {
      std::lock_guard hold(rig_.mutex_);
      if (rig_.transport_ == this) rig_.transport_ = nullptr;
    }

   private:
    MemoryRig& rig_;
  };

  std::mutex mutex_;
  Transport* transport_ = nullptr;
  std::unique_ptr<boardsim::BoardConsole> firmware_;
};

// The whole stack: the driver library attached in this process as its loader attaches it, its
// board API over the shared queues and the process's board reader and writer, and the board
// simulator serving the machine's board device with the console firmware installed.
class LocalRig : public Rig {
 public:
  explicit LocalRig(const plat::testkit::TempNet& net) {
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    auto firmware = std::make_unique<boardsim::BoardConsoleFirmware>(state);
    firmware_ = &firmware->console();
    board_.set_console(std::move(firmware));
    board_.serve(net.root());
    Attach();
  }
  ~LocalRig() override {
    Detach();
    if (serving_) board_.stop();
  }
  // The library detached and attached again (after a device came or went).
  void Reattach() {
    Detach();
    Attach();
  }
  boardsim::Board& Board() { return board_; }
  void StopBoard() {
    board_.stop();
    serving_ = false;
  }
  boardsim::BoardConsole& Firmware() override { return *firmware_; }
  DWORD Connect(KpxConsoleHandle* out, const char* user, const char* password) override {
    return KpxConsoleConnect(out, KPX_TRANSPORT_LOCAL, nullptr, nullptr, user, password, 0);
  }

 private:
  // The process's board reader and writer start at the attach, open the board device when they
  // first use it (the simulator serves each file on a thread of its own) and stay. A session is
  // run once here and the process's threads are let settle (bounded), so that what a test counts
  // afterwards are a session's own threads.
  void Attach() {
    ZarvApiResetForTests();
    attached_ = DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != FALSE;
    if (!serving_) return;
    KpxConsoleHandle warm = nullptr;
    if (Connect(&warm, kUser, kPassword) == 0) KpxTerminateConnection(warm);
    SettleThreads();
    board_.forget_received();
  }
  // Waits until the thread count has held for a while, at most a few seconds.
  static void SettleThreads() {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + seconds(5);
    int count = ThreadCount();
    auto since = steady_clock::now();
    while (steady_clock::now() - since < milliseconds(150) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
      int now = ThreadCount();
      if (now != count) count = now, since = steady_clock::now();
    }
  }
  void Detach() {
    if (attached_) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    attached_ = false;
  }

  boardsim::Board board_;
  boardsim::BoardConsole* firmware_ = nullptr;  // owned by the board
  bool serving_ = true;
  bool attached_ = false;
};

}  // namespace consoletest
