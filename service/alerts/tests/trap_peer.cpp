/*
 * Plays the agent's end of the trap pipe. take reads one client's message, stores it under mutex_
 * and then, depending on the mode, hangs up, stays silent or answers; messages gives the test a
 * copy under the same lock.
 */
#include "trap_peer.h"

#include <chrono>
#include <cstring>

#include "plat/io.h"

namespace alerts_test {
namespace {
constexpr const char* kPipe = "\\\\.\\pipe\\VltSnmp";
constexpr DWORD kRecordSize = 2004;

bool read_message(HANDLE pipe, void* buffer, DWORD size) {
  DWORD read = 0;
  return plat::ReadFile(pipe, buffer, size, &read, nullptr) && read == size;
}
}  // namespace

TrapPeer::TrapPeer(Mode mode) : mode_(mode), server_(kPipe, 1000, [this](HANDLE pipe) { take(pipe); }) {}

TrapPeer::~TrapPeer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a silent take cannot miss it between its check and its wait, and
    // need not sit out the 30 seconds.
    stopping_ = true;
  }
  stopped_.notify_all();
}

std::vector<TrapMessage> TrapPeer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void TrapPeer::take(HANDLE pipe) {
  TrapMessage m;
  if (!read_message(pipe, m.header, sizeof m.header)) return;
  if (mode_ == Mode::kCloseAfterHeader) {
    std::lock_guard lock(mutex_);
    messages_.push_back(m);
    return;
  }
  if (m.header[0] >= 2 && m.header[1] == 3) {
    if (!read_message(pipe, m.block, sizeof m.block)) return;
    for (DWORD k = 0; k < m.block[2]; ++k) {
      std::vector<BYTE> record(kRecordSize);
      if (!read_message(pipe, record.data(), kRecordSize)) return;
      m.records.push_back(std::move(record));
    }
  }
  if (mode_ == Mode::kSilent) {
    std::unique_lock lock(mutex_);
    messages_.push_back(m);
    stopped_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_; });
    return;
  }
  DWORD answer[4];
  std::memcpy(answer, m.header, sizeof answer);
  answer[2] = 0;
  {
    // Stored before the answer goes out, so a sender that has its answer finds the message listed.
    std::lock_guard lock(mutex_);
    messages_.push_back(m);
  }
  DWORD written = 0;
  plat::WriteFile(pipe, answer, sizeof answer, &written, nullptr);
  plat::FlushFileBuffers(pipe);
}

}  // namespace alerts_test
