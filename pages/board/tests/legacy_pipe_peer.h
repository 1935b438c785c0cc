// The earlier service's legacy pipe for the dialogs' tests: records every request and answers
// each with the status the test set.
#pragma once
#include <mutex>
#include <vector>

#include "legacy_requests.h"
#include "plat/io.h"
#include "plat/testing/pipe_stand_in.h"

namespace cfgkpx_test {

class LegacyPipePeer {
 public:
  std::vector<cfgkpx::LegacyRecord> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void answer(DWORD status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

 private:
  void take(HANDLE pipe) {
    cfgkpx::LegacyRecord record;
    DWORD read = 0;
    if (!plat::ReadFile(pipe, &record, sizeof record, &read, nullptr) || read != sizeof record) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(record);
      record.status = status_;
    }
    DWORD written = 0;
    plat::WriteFile(pipe, &record, sizeof record, &written, nullptr);
    plat::FlushFileBuffers(pipe);
  }
  mutable std::mutex mutex_;
  std::vector<cfgkpx::LegacyRecord> requests_;
  DWORD status_ = 0;
  plat::testkit::PipeStandIn server_{"\\\\.\\pipe\\QorZarv", 4096, [this](HANDLE pipe) { take(pipe); }};
};

}  // namespace cfgkpx_test
