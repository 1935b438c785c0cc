// What the earlier service's tests share: the trap pipe's stand-in, the event log read back and
// bounded waits.
#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "event_reporting.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/privilege.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/wait.h"

namespace legacy_test {

using plat::testkit::wait_for;

// Enables the shutdown privilege in this process's token; whether it is enabled now (the
// account may not hold it).
inline bool enable_shutdown_privilege() {
  HANDLE token = nullptr;
  if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  plat::TOKEN_PRIVILEGES p;
  p.PrivilegeCount = 1;
  p.Privileges[0].Attributes = plat::SE_PRIVILEGE_ENABLED;
  plat::LookupPrivilegeValue(nullptr, plat::SE_SHUTDOWN_NAME, &p.Privileges[0].Luid);
  plat::AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
  plat::CloseHandle(token);
  return plat::privilege::is_enabled(plat::SE_SHUTDOWN_NAME);
}

// Whether the logger wrote everything posted to it within 5 s of real time (whatever the
// clock's scale).
inline bool logger_drained() { return legacy::WaitForLogger(static_cast<DWORD>(5000 * plat::clock::scale())); }

// The SNMP agent's trap pipe: takes 16-byte records, remembers their values and answers.
class TrapRecorder {
 public:
  TrapRecorder()
      : server_(legacy::kTrapPipe, 64, [this](HANDLE pipe) {
          legacy::SnmpTrapMessage m{0, 0, 0, 0};
          DWORD read = 0;
          if (!plat::ReadFile(pipe, &m, sizeof m, &read, nullptr) || read != sizeof m) return;
          {
            std::lock_guard lock(mutex_);
            records_.push_back(m);
          }
          legacy::SnmpTrapMessage answer{m.kind, m.subkind, 0, m.value};
          DWORD written = 0;
          plat::WriteFile(pipe, &answer, sizeof answer, &written, nullptr);
        }) {}
  // Waits (bounded) until an instance listens again: between two clients the stand-in has none
  // for a moment, and a trap sent then is lost, as it would be with the agent away.
  bool ready() const {
    return wait_for([] { return plat::WaitNamedPipe(legacy::kTrapPipe, 1) != FALSE; });
  }
  std::vector<legacy::SnmpTrapMessage> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<legacy::SnmpTrapMessage> records_;
  plat::testkit::PipeStandIn server_;  // last: stopped first
};

// The entries of a machine's log from record `first` on.
inline std::vector<plat::eventlog::Record> entries(const std::filesystem::path& root, DWORD first = 0) {
  std::vector<plat::eventlog::Record> out;
  plat::eventlog::read_records(root, first, &out);
  return out;
}
inline std::vector<DWORD> ids(const std::vector<plat::eventlog::Record>& records) {
  std::vector<DWORD> out;
  for (const auto& r : records) out.push_back(r.event_id);
  return out;
}
// The number the next entry of the machine's log will get.
inline DWORD next_record(const std::filesystem::path& root) {
  auto all = entries(root);
  return all.empty() ? 1 : all.back().record_number + 1;
}

}  // namespace legacy_test
