// Stands in for the SNMP agent's trap pipe "\\.\pipe\VltSnmp" in tests: message mode; reads the
// 16-byte header, the 12-byte block and the records it announces, remembers them and answers
// with the header (status 0). It can also close each connection after the header instead, or
// take the whole message and never answer (until it is destroyed).
#pragma once
#include <condition_variable>
#include <mutex>
#include <vector>

#include "plat/testing/pipe_stand_in.h"
#include "plat/types.h"

namespace alerts_test {

struct TrapMessage {
  DWORD header[4] = {};
  DWORD block[3] = {};
  std::vector<std::vector<BYTE>> records;
};

class TrapPeer {
 public:
  enum class Mode { kAnswer, kCloseAfterHeader, kSilent };
  explicit TrapPeer(Mode mode = Mode::kAnswer);
  ~TrapPeer();  // a silent peer lets its client go first

  // Every message taken so far (recorded before it is answered).
  std::vector<TrapMessage> messages() const;

 private:
  void take(HANDLE pipe);

  Mode mode_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<TrapMessage> messages_;
  plat::testkit::PipeStandIn server_;  // last: stopped before the rest goes
};

}  // namespace alerts_test
