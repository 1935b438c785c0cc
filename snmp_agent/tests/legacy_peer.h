// Serves the earlier service's request pipe "\\.\pipe\QorZarv" in tests: one request record per
// connection, answered with as many bytes as it had. Answers come from a table set by the test;
// every request is recorded.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/types.h"

namespace vltsnmp_test {

struct LegacyAnswer {
  DWORD status = 0;
  DWORD word = 0;  // at +8
};

class LegacyPeer {
 public:
  explicit LegacyPeer(DWORD driverType);
  ~LegacyPeer();
  LegacyPeer(const LegacyPeer&) = delete;
  LegacyPeer& operator=(const LegacyPeer&) = delete;

  // The answer to a code; a DVM request (0x8001E008) is keyed by 0x8001E008 + channel << 32.
  void answer(unsigned long long key, LegacyAnswer answer);
  // Codes without an answer get status 1 and the request echoed.
  std::vector<std::vector<BYTE>> requests() const;

 private:
  void serve();
  void take(HANDLE pipe);

  DWORD driverType_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  mutable std::mutex mutex_;
  std::map<unsigned long long, LegacyAnswer> answers_;
  std::vector<std::vector<BYTE>> requests_;
  std::thread thread_;
};

}  // namespace vltsnmp_test
