/*
 * Plays the server's end of a request pipe: take reads a record with its code at byte 0 and a data
 * word at 8, puts the status at 4 and replies from the same buffer, sharing answers and log with
 * the test under one mutex.
 */
#include "legacy_peer.h"

#include <cstring>

#include "plat/io.h"

namespace vltsnmp_test {
namespace {
constexpr DWORD kDvm = 0x8001E008;
}  // namespace

LegacyPeer::LegacyPeer(DWORD driverType)
    : driverType_(driverType), server_("\\\\.\\pipe\\QorZarv", 8000, [this](HANDLE pipe) { take(pipe); }) {}

void LegacyPeer::answer(unsigned long long key, LegacyAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[key] = answer;
}

std::vector<std::vector<BYTE>> LegacyPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LegacyPeer::take(HANDLE pipe) {
  BYTE record[208] = {};
  DWORD read = 0;
  if (!plat::ReadFile(pipe, record, sizeof record, &read, nullptr) || read == 0) return;
  DWORD code = 0, data = 0;
  std::memcpy(&code, record, 4);
  std::memcpy(&data, record + 8, 4);
  // Channel 2 of kDvm gets the key 0x28001E008; for other codes the data word plays no part.
  unsigned long long key = code == kDvm ? code + (static_cast<unsigned long long>(data) << 32) : code;
  DWORD status = 1;
  {
    std::lock_guard lock(mutex_);
    // Logged first, because the answer overwrites the same buffer.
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
