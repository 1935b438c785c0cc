// VltZrvSr2's legacy request pipe on Tessel hardware (the driver simulator): one connection
// carries one record, served by ProcessLegacyRequest. Input: the record as the client sends it
// (one message).
//
// A record of up to 208 bytes must be answered with as many bytes (the state reply of 3076 for
// 0x81F), keeping its code (the driver type for 0x812); a longer one gets no answer. The
// controls the pipe refuses (events, error log, supply mask, power-off flag) must never reach the
// driver, and every code it passes through reaches it with the whole data area.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ZarvApi.h"
#include "event_reporting.h"
#include "legacy_pipe.h"
#include "msglib/servers.h"
#include "plat/eventlog.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "support.h"
#include "zarvsim/zarv_device.h"

extern "C" HANDLE ghZrvEventSource;

namespace {

using namespace legacy;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Setting {
  plat::testkit::TempNet net{"TESSEL"};
  zarvsim::ZarvDevice device;
  Setting() {
    device.serve(net.root());
    plat::eventlog::register_source(nullptr, kEventSource, VLTMSG_PATH);
    ghZrvEventSource = plat::RegisterEventSource(nullptr, kEventSource);  // as the service starts
    // The watchdog's value is there, so its requests never beep (a beep takes a second).
    const DWORD off = 0;
    const BYTE* b = reinterpret_cast<const BYTE*>(&off);
    Check(plat::registry::write_value(net.root(), kWatchdogKeyPath, kWatchdogValueName, plat::REG_DWORD, {b, b + 4}) == 0);
    Check(StartEventLogger(1, 0, nullptr) == 0 && OpenLegacyServer() && ZarvDvrGetId() == ZARV_DRIVER_TESSEL);
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

bool Refused(DWORD code) {
  return code == LEGACY_GET_EVENT || code == LEGACY_GET_ERROR_LOG || code == LEGACY_MASK_OFF_SUPPLY ||
         code == LEGACY_POWER_OFF_AT_REBOOT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Setting& s = Shared();
  s.device.forget_controls();

  HANDLE pipe = NpCreatePipe(kLegacyPipeName, plat::FILE_FLAG_OVERLAPPED);
  Check(pipe != plat::INVALID_HANDLE_VALUE);
  std::vector<BYTE> reply(4000, 0);
  DWORD got = 0;
  bool answered = false;
  std::thread client([&] {
    answered = plat::pipes::transact(kLegacyPipeName, data, static_cast<DWORD>(size), reply.data(),
                                     static_cast<DWORD>(reply.size()), &got, 20000);
  });
  if (!plat::ConnectNamedPipe(pipe, nullptr)) Check(plat::GetLastError() == plat::ERROR_PIPE_CONNECTED);
  ProcessLegacyRequest(pipe);
  client.join();

  DWORD code = 0;
  std::memcpy(&code, data, std::min<std::size_t>(size, 4));
  if (size > kLegacyRequestSize) {
    Check(!answered || got == 0);
    return 0;
  }
  Check(answered);
  if (code == LEGACY_GET_BOARD_STATE) {
    Check(got == sizeof(LegacyStateReply));
  } else {
    Check(got == size);
    if (size >= 4) {
      DWORD answer_code = 0;
      std::memcpy(&answer_code, reply.data(), 4);
      Check(answer_code == (code == LEGACY_GET_DRIVER_TYPE ? static_cast<DWORD>(ZARV_DRIVER_TESSEL) : code));
    }
  }
  for (const auto& seen : s.device.controls_seen()) {
    Check(!Refused(seen.code));
    const bool served_here = code == LEGACY_GET_DRIVER_TYPE || code == LEGACY_READ_SENSORS ||
                             code == LEGACY_GET_DVM || code == LEGACY_WATCHDOG;
    if (seen.code == code && !served_here) Check(seen.input.size() == kLegacyDataSize);
  }
  return 0;
}
