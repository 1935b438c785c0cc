// The Tessel monitoring hardware as its kernel driver presents it at "\\.\ZARV": hardware events
// that a device control waits for, the error log, DVM channels, power-supply status and
// requirements, switch and UPS statuses, disks, and the flags the host writes. Every call is one
// buffered device control with one buffer for input and output. Test equipment: the knobs below
// are what the control CLI and tests turn.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plat/types.h"
#include "sim/device_server.h"
#include "sim/held_controls.h"

namespace zarvsim {

// Device control codes (device type 0x8001, function 0x800 + n, buffered, read and write access).
inline constexpr std::uint32_t control_code(int n) { return 0x8001E000u + 4u * static_cast<std::uint32_t>(n); }
inline constexpr std::uint32_t ctl_get_event = control_code(0);
inline constexpr std::uint32_t ctl_get_error_log = control_code(1);
inline constexpr std::uint32_t ctl_get_dvm = control_code(2);
inline constexpr std::uint32_t ctl_security_switch = control_code(5);
inline constexpr std::uint32_t ctl_power_supply_status = control_code(6);
inline constexpr std::uint32_t ctl_mask_off_supply = control_code(7);
inline constexpr std::uint32_t ctl_power_off_at_reboot = control_code(8);
inline constexpr std::uint32_t ctl_power_switch = control_code(9);
inline constexpr std::uint32_t ctl_ups_status = control_code(10);
inline constexpr std::uint32_t ctl_watchdog = control_code(12);
inline constexpr std::uint32_t ctl_installed_disks = control_code(13);
inline constexpr std::uint32_t ctl_disk_control = control_code(15);
inline constexpr std::uint32_t ctl_power_requirements = control_code(16);

// Record sizes.
inline constexpr std::uint32_t event_size = 12;
inline constexpr std::uint32_t error_log_data_max = 8192;
inline constexpr std::uint32_t error_log_record_size = 4 + error_log_data_max;
inline constexpr std::uint32_t supply_status_size = 5;
inline constexpr std::uint32_t requirements_size = 36;
inline constexpr std::uint32_t disks_size = 64;
inline constexpr std::uint32_t disk_control_size = 8;
// Channels 0 to dvm_channels - 1 exist; others fail with 87.
inline constexpr std::uint32_t dvm_channels = 32;

// One hardware event: kind (the driver's event number) and two data words.
struct Event {
  std::uint32_t kind = 0, data1 = 0, data2 = 0;
};

// Four rails: the power each needs, a word nobody reads, and what one supply gives per rail.
struct Requirements {
  std::array<std::uint32_t, 4> required{};
  std::uint32_t unused = 0;
  std::array<std::uint32_t, 4> per_supply{};
};

// One device control as the device received it.
struct ControlSeen {
  std::uint32_t code;
  std::vector<std::uint8_t> input;
  std::uint32_t out_size;
};

// How a code outside the table (and 0x8001E01C) is answered: `status`, and on success either the
// input echoed or `output`, each cut to the caller's output buffer.
struct Answer {
  DWORD status = 0;
  bool echo = false;
  std::vector<std::uint8_t> output;
};

class ZarvDevice {
 public:
  ZarvDevice();
  ~ZarvDevice();
  ZarvDevice(const ZarvDevice&) = delete;
  ZarvDevice& operator=(const ZarvDevice&) = delete;

  // Serves the device as `name` on the machine at `root` (stops with the device). Stopping ends
  // every handle: controls still waiting complete with 31 at their callers.
  void serve(const std::filesystem::path& root, std::string_view name = "ZARV");
  void stop();

  // Events: the oldest waiting 0x8001E000 gets it at once, else it waits for the next one.
  void inject(const Event& event);
  void clear_events();

  // The error log: each 0x8001E004 takes the oldest entry; none left fails with 259. The count
  // word says data.size() unless `count` gives another (to show a reader what a count past
  // 8192 does); data beyond 8192 bytes is dropped.
  void add_error_log(std::vector<std::uint8_t> data, std::optional<std::uint32_t> count = std::nullopt);
  void clear_error_log();

  // Readings and statuses.
  void set_dvm(std::uint32_t channel, std::uint32_t value);
  // Reads of `channel` fail with `error` (0: they succeed again).
  void fail_dvm(std::uint32_t channel, DWORD error);
  void set_supply_status(const std::array<std::uint8_t, supply_status_size>& status);
  void set_requirements(const Requirements& requirements);
  void set_security_switch(std::uint32_t status);
  void set_power_switch(std::uint32_t status);
  void set_ups_status(std::uint32_t status);
  void set_installed_disks(const std::array<std::uint8_t, disks_size>& disks);

  // Codes outside the table: answered with `answer` (forget_answer: 1 again). 0x8001E01C echoes
  // its input unless configured otherwise.
  void set_answer(std::uint32_t code, Answer answer);
  void forget_answer(std::uint32_t code);

  // Faults. The next `count` controls with `code` (count 0: every one until cleared) fail with
  // `error`; for 0x8001E000 the waiting ones fail first. clear_fault ends it.
  void fail_control(std::uint32_t code, DWORD error, std::uint32_t count = 1);
  void clear_fault(std::uint32_t code);
  // Controls with a held code wait unanswered until released.
  void hold_control(std::uint32_t code);
  void release_control(std::uint32_t code);

  struct Snapshot {
    std::array<std::uint32_t, dvm_channels> dvm;
    std::array<std::uint8_t, supply_status_size> supplies;
    Requirements requirements;
    std::uint32_t security_switch, power_switch, ups_status;
    std::array<std::uint8_t, disks_size> disks;
    // What the host wrote, once it has.
    std::optional<std::uint32_t> power_off_at_reboot, watchdog;
    std::optional<std::array<std::uint8_t, disk_control_size>> disk_control;
    std::size_t events_queued, events_waiting, events_delivered, error_log_entries, held_controls;
  };
  Snapshot snapshot() const;
  std::vector<ControlSeen> controls_seen() const;
  void forget_controls();

 private:
  class Session;
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size, sim::Reply reply);
  // With mutex_ held.
  void answer_control(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out_size,
                      const sim::Reply& reply);
  std::optional<DWORD> take_fault(std::uint32_t code);
  void deliver();

  struct Fault {
    DWORD error;
    std::uint32_t left;  // 0: for ever
  };
  struct LogEntry {
    std::uint32_t count;
    std::vector<std::uint8_t> data;
  };

  mutable std::mutex mutex_;
  std::deque<Event> events_;
  std::deque<sim::Reply> waiting_events_;
  std::size_t events_delivered_ = 0;
  std::deque<LogEntry> error_log_;
  std::array<std::uint32_t, dvm_channels> dvm_{};
  std::map<std::uint32_t, DWORD> dvm_faults_;
  std::array<std::uint8_t, supply_status_size> supplies_{};
  Requirements requirements_;
  std::uint32_t security_switch_ = 0, power_switch_ = 1, ups_status_ = 0;
  std::array<std::uint8_t, disks_size> disks_{};
  std::optional<std::uint32_t> power_off_at_reboot_, watchdog_;
  std::optional<std::array<std::uint8_t, disk_control_size>> disk_control_;
  std::map<std::uint32_t, Answer> answers_;
  std::map<std::uint32_t, Fault> faults_;
  sim::HeldControls held_;
  std::vector<ControlSeen> seen_;
  std::unique_ptr<sim::DeviceServer> server_;
};

}  // namespace zarvsim
