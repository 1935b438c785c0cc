// Test support: a stand-in server of one named pipe, in a thread of its own, for tests that play
// a peer of the code under test. It takes clients one at a time (message type and read mode) and
// hands each connected instance to `serve`, then disconnects and closes it. Every wait is
// bounded: the constructor returns once the first instance listens (at most 5 s); the destructor
// wakes the listening instance with a client of its own and joins, and a stand-in that cannot be
// woken ends the run rather than hang it.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "plat/types.h"

namespace plat::testkit {

class PipeStandIn {
 public:
  PipeStandIn(std::string name, DWORD buffer_size, std::function<void(HANDLE)> serve);
  ~PipeStandIn();
  PipeStandIn(const PipeStandIn&) = delete;
  PipeStandIn& operator=(const PipeStandIn&) = delete;

 private:
  void run();

  std::string name_;
  DWORD buffer_size_;
  std::function<void(HANDLE)> serve_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

}  // namespace plat::testkit
