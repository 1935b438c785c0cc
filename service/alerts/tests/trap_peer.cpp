#include "trap_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"

namespace alerts_test {
namespace {
constexpr const char* kPipe = "\\\\.\\pipe\\VltSnmp";
constexpr DWORD kRecordSize = 2004;

bool read_message(HANDLE pipe, void* buffer, DWORD size) {
  DWORD read = 0;
  return plat::ReadFile(pipe, buffer, size, &read, nullptr) && read == size;
}
}  // namespace

TrapPeer::TrapPeer(Mode mode) : mode_(mode), thread_([this] { serve(); }) {
  // Callers may send as soon as the peer exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!listening_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TrapPeer::~TrapPeer() {
  stop_ = true;
  // A client wakes the instance that waits for one; bounded, in case the thread is already gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listening_ && std::chrono::steady_clock::now() < deadline) {
    HANDLE h = plat::CreateFile(kPipe, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0,
                                nullptr);
    if (h != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (listening_) {
    // Never hang a test run: a peer that cannot be woken ends it.
    std::fprintf(stderr, "trap peer: the listening instance could not be woken\n");
    std::abort();
  }
  thread_.join();
}

std::vector<TrapMessage> TrapPeer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void TrapPeer::serve() {
  while (!stop_) {
    HANDLE pipe = plat::CreateNamedPipe(kPipe, plat::PIPE_ACCESS_DUPLEX,
                                        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT,
                                        plat::PIPE_UNLIMITED_INSTANCES, 1000, 1000, 0, nullptr);
    if (pipe == plat::INVALID_HANDLE_VALUE) break;
    listening_ = true;
    bool connected = plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED;
    if (connected && !stop_) take(pipe);
    plat::DisconnectNamedPipe(pipe);
    plat::CloseHandle(pipe);
  }
  listening_ = false;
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
  DWORD answer[4];
  std::memcpy(answer, m.header, sizeof answer);
  answer[2] = 0;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(m);
  }
  DWORD written = 0;
  plat::WriteFile(pipe, answer, sizeof answer, &written, nullptr);
  plat::FlushFileBuffers(pipe);
}

}  // namespace alerts_test
