#include "legacy_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/io.h"
#include "plat/pipes.h"

namespace vltsnmp_test {
namespace {
constexpr const char* kPipe = "\\\\.\\pipe\\QorZarv";
constexpr DWORD kDvm = 0x8001E008;
}  // namespace

LegacyPeer::LegacyPeer(DWORD driverType) : driverType_(driverType), thread_([this] { serve(); }) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!listening_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LegacyPeer::~LegacyPeer() {
  stop_ = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listening_ && std::chrono::steady_clock::now() < deadline) {
    HANDLE h = plat::CreateFile(kPipe, plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    if (h != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (listening_) {
    std::fprintf(stderr, "legacy peer: the listening instance could not be woken\n");
    std::abort();
  }
  thread_.join();
}

void LegacyPeer::answer(unsigned long long key, LegacyAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[key] = answer;
}

std::vector<std::vector<BYTE>> LegacyPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LegacyPeer::serve() {
  while (!stop_) {
    HANDLE pipe = plat::CreateNamedPipe(kPipe, plat::PIPE_ACCESS_DUPLEX,
                                        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT,
                                        plat::PIPE_UNLIMITED_INSTANCES, 8000, 8000, 0, nullptr);
    if (pipe == plat::INVALID_HANDLE_VALUE) break;
    listening_ = true;
    bool connected = plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED;
    if (connected && !stop_) take(pipe);
    plat::DisconnectNamedPipe(pipe);
    plat::CloseHandle(pipe);
  }
  listening_ = false;
}

void LegacyPeer::take(HANDLE pipe) {
  BYTE record[208] = {};
  DWORD read = 0;
  if (!plat::ReadFile(pipe, record, sizeof record, &read, nullptr) || read == 0) return;
  DWORD code = 0, data = 0;
  std::memcpy(&code, record, 4);
  std::memcpy(&data, record + 8, 4);
  unsigned long long key = code == kDvm ? code + (static_cast<unsigned long long>(data) << 32) : code;
  DWORD status = 1;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(record, record + read);
    if (code == 0x812) {
      std::memcpy(record, &driverType_, 4);
      status = 0;
    } else if (auto it = answers_.find(key); it != answers_.end()) {
      status = it->second.status;
      std::memcpy(record + 8, &it->second.word, 4);
    }
  }
  std::memcpy(record + 4, &status, 4);
  DWORD written = 0;
  plat::WriteFile(pipe, record, read, &written, nullptr);
  plat::FlushFileBuffers(pipe);
}

}  // namespace vltsnmp_test
