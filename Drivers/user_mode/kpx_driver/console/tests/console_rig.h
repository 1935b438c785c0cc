// Where the console API's tests find a board: the console firmware joined to each new session
// through an in-memory transport (the session owns the transport; the firmware answers into it
// for as long as it lives).
#pragma once
#include <dirent.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ConsoleApi.h"
#include "boardsim/board_console.h"
#include "memory_transport.h"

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
  // The longest packet the rig's transport carries.
  virtual DWORD MaxPacket() const = 0;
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
  DWORD MaxPacket() const override { return kConsolePacketOverhead + kConsoleMessageMax; }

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

}  // namespace consoletest
