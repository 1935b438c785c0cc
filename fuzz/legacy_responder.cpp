// The driver-type responder of the older 208-byte request pipe, as a client's record reaches
// it. Input: the record the client sends as one message (cut to 1024 bytes). A record of 1 to
// 208 bytes is answered with as many bytes: the driver types and 0 for the driver-type query,
// otherwise the record with its second word set to 1. Anything else gets no answer, and the
// responder goes on to the next client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msglib/servers.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "plugin_host.h"
#include "request_server.h"
#include "support.h"

namespace {

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  Setting() {
    HANDLE thread = plat::CreateThread(nullptr, 0, LegacyPipeThread, nullptr, 0, nullptr);
    if (thread == nullptr) std::abort();
    plat::CloseHandle(thread);
  }
};

Setting* g_setting = nullptr;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_setting) g_setting = new Setting;  // lives to process end: no teardown under libFuzzer
  const std::vector<std::uint8_t> record(data, data + std::min<std::size_t>(size, 1024));
  std::vector<std::uint8_t> reply(LEGACY_REQUEST_SIZE + 16);
  DWORD read = 0;
  // One client at a time: the responder makes the next instance once it is done with the last.
  fuzzing::WaitForInstance(LEGACY_PIPE_NAME);
  BOOL ok = plat::pipes::transact(LEGACY_PIPE_NAME, record.data(), static_cast<DWORD>(record.size()), reply.data(),
                                  static_cast<DWORD>(reply.size()), &read, 10000);
  if (!ok) {
    Check(plat::GetLastError() != plat::ERROR_TIMEOUT);  // a record gets its answer or none, at once
    Check(record.empty() || record.size() > LEGACY_REQUEST_SIZE);
    return 0;
  }
  Check(record.size() >= 1 && record.size() <= LEGACY_REQUEST_SIZE && read == record.size());
  DWORD first = 0;
  std::memcpy(&first, record.data(), std::min<std::size_t>(record.size(), 4));
  std::vector<std::uint8_t> expected(LEGACY_REQUEST_SIZE, 0);
  std::memcpy(expected.data(), record.data(), record.size());
  const DWORD second = first == LEGACY_REQUEST_DRIVER_TYPE ? 0 : 1;
  if (first == LEGACY_REQUEST_DRIVER_TYPE) {
    const DWORD types = ServiceDriverTypes.load();
    std::memcpy(expected.data(), &types, 4);
  }
  std::memcpy(expected.data() + 4, &second, 4);
  Check(std::memcmp(reply.data(), expected.data(), read) == 0);
  return 0;
}
