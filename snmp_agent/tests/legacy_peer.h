// Serves the earlier service's request pipe "\\.\pipe\QorZarv" in tests: one request record per
// connection, answered with as many bytes as it had. Answers come from a table set by the test;
// every request is recorded.
#pragma once
#include <map>
#include <mutex>
#include <vector>

#include "plat/testing/pipe_stand_in.h"
#include "plat/types.h"

namespace vltsnmp_test {

struct LegacyAnswer {
  DWORD status = 0;
  DWORD word = 0;  // at +8
};

class LegacyPeer {
 public:
  explicit LegacyPeer(DWORD driverType);

  // The answer to a code; a DVM request (0x8001E008) is keyed by 0x8001E008 + channel << 32.
  // Codes without an answer get status 1 and the request echoed.
  void answer(unsigned long long key, LegacyAnswer answer);
  std::vector<std::vector<BYTE>> requests() const;

 private:
  void take(HANDLE pipe);

  DWORD driverType_;
  mutable std::mutex mutex_;
  std::map<unsigned long long, LegacyAnswer> answers_;
  std::vector<std::vector<BYTE>> requests_;
  plat::testkit::PipeStandIn server_;  // last: stopped before the rest goes
};

}  // namespace vltsnmp_test
