// Tavrix.HWX over a device that answers with arbitrary records: the BIOS log it preloads, the
// status records it turns into events, and the device controls behind the client codes.
// Input: the device's answers in the order the plug-in asks for them, each [status][length]
// [bytes]: status 0 is success, 1 to 4 are failures the driver gives (31, 170, 234, 995),
// anything else is taken as it is; a length of 255 stands for one whole record of the size
// asked. Once the answers run out the device fails every request with 31.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "k20_plugin.h"
#include "plat/testing/temp_machine.h"
#include "sim/device_server.h"
#include "support.h"

extern "C" {
DWORD ZrvInit();
DWORD ZrvGetEvent(DWORD* eventId, void* buffer, DWORD bufferSize, DWORD* length);
DWORD ZrvIoControl(HANDLE handle, DWORD controlCode, const void* in, DWORD inLength, void* out, DWORD outSize,
                   DWORD* outLength);
HANDLE ZrvOpen();
void ZrvCloseHandle(HANDLE handle);
}

namespace {

// The answers of the current input, shared by every handle of the device.
class Script {
 public:
  void reset(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    data_ = data;
    left_ = size;
  }
  void answer(std::uint32_t wanted, const sim::Reply& reply) {
    DWORD status = plat::ERROR_GEN_FAILURE;
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(mutex_);
      if (left_ >= 2) {
        static const DWORD kFailures[] = {0, 31, 170, 234, 995};
        status = data_[0] < 5 ? kFailures[data_[0]] : data_[0];
        std::size_t length = data_[1] == 255 ? wanted : data_[1];
        data_ += 2;
        left_ -= 2;
        length = std::min(length, left_);
        bytes.assign(data_, data_ + length);
        data_ += length;
        left_ -= length;
      }
    }
    reply.send(status, bytes);
  }

 private:
  std::mutex mutex_;
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
};

class Session : public sim::DeviceSession {
 public:
  Session(Script& script, fuzzing::LiveCount& sessions) : script_(script), sessions_(sessions) { sessions_.add(1); }
  ~Session() override { sessions_.add(-1); }
  void read(std::uint32_t max_bytes, sim::Reply reply) override { script_.answer(max_bytes, reply); }
  void control(std::uint32_t, std::span<const std::uint8_t>, std::uint32_t out_size, sim::Reply reply) override {
    script_.answer(out_size, reply);
  }

 private:
  Script& script_;
  fuzzing::LiveCount& sessions_;
};

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  Script script;
  // Handles the device still serves: each ends on its server's thread once the plug-in closed it.
  fuzzing::LiveCount sessions;
  sim::DeviceServer device{net.root(), "TAVRIX", [this](DWORD, DWORD&) {
                             return std::make_unique<Session>(script, sessions);
                           }};
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setting& s = Shared();
  s.script.reset(data, size);
  if (ZrvInit() == 0) {
    k20::shutdown();
    k20::plugin().closed = false;
    if (!s.sessions.wait_none()) std::abort();
    return 0;
  }
  HANDLE cursor = ZrvOpen();
  std::vector<std::uint8_t> out(4096 + 88);
  DWORD length = 0;
  // The whole log, as a client pages through it, and again after a rewind into a short buffer.
  for (std::size_t n = 0; n <= k20::kMaxLogEntries; ++n) {
    DWORD status = ZrvIoControl(cursor, k20::K20_NEXT_LOG_ENTRY, nullptr, 0, out.data(), static_cast<DWORD>(out.size()), &length);
    if (status != plat::ERROR_SUCCESS) break;
    if (length < 88 || length > out.size() || out[length - 4] != '\0') std::abort();  // text ends within the answer
  }
  ZrvIoControl(cursor, k20::K20_REWIND_LOG, nullptr, 0, nullptr, 0, &length);
  std::vector<std::uint8_t> small(90);
  ZrvIoControl(cursor, k20::K20_NEXT_LOG_ENTRY, nullptr, 0, small.data(), static_cast<DWORD>(small.size()), &length);
  // Every client code, reading into exactly sized buffers.
  for (DWORD code = 1; code <= 16; ++code) {
    std::vector<std::uint8_t> in(32, 0x5A), answer(code <= 9 ? 32 : 4);
    ZrvIoControl(cursor, code, in.data(), static_cast<DWORD>(in.size()), answer.data(), static_cast<DWORD>(answer.size()), &length);
    if (length > answer.size()) std::abort();
  }
  // Events from the status records, until the device has none left to give.
  for (int n = 0; n < 64; ++n) {
    DWORD id = 0;
    std::uint8_t event[8];
    if (ZrvGetEvent(&id, event, sizeof event, &length) != plat::ERROR_SUCCESS) break;
    if (length != sizeof event) std::abort();
  }
  ZrvCloseHandle(cursor);
  if (!k20::shutdown()) std::abort();  // nothing is left inside the plug-in
  k20::plugin().closed = false;
  if (!s.sessions.wait_none()) std::abort();  // the device handle was not closed
  return 0;
}
