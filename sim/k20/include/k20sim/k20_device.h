// The K20 management hardware as its kernel driver presents it at "\\.\TAVRIX": status records
// that a read waits for, device controls for thresholds, current values, watchdog, enable mask
// and the BIOS event log, and the conditions the hardware raises when a reading crosses a
// threshold. Test equipment: the knobs below are what the control CLI and tests turn.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"
#include "sim/device_server.h"
#include "sim/held_controls.h"

namespace k20sim {

// Sensors in the order of the record words (status records and sensor records).
enum Sensor : int { thermal1, thermal2, plus5, plus12, minus12, slot1, slot2, sensor_count };
// Threshold kinds in the order of their device controls (set 0x8001E000 + 4k, get 0x8001E010 + 4k).
enum Kind : int { upper_fatal, upper_warning, lower_fatal, lower_warning, kind_count };

using SensorWords = std::array<std::int32_t, 8>;  // 7 sensors, then word 7

// Bit of `sensor` inside a byte of the event masks and in the enable mask.
int sensor_bit(Sensor sensor);
// Bit of (kind, sensor) in the pending and asserted masks.
int condition_bit(Kind kind, Sensor sensor);

inline constexpr int fan_bit = 7;
inline constexpr int door_bit = 15;
inline constexpr std::uint32_t status_record_size = 40;
inline constexpr std::uint32_t log_entry_size = 84;

// Device control codes.
inline constexpr std::uint32_t control_code(int n) { return 0x8001E000u + 4u * static_cast<std::uint32_t>(n); }
inline constexpr std::uint32_t ctl_current_values = control_code(8);
inline constexpr std::uint32_t ctl_set_watchdog = control_code(9);
inline constexpr std::uint32_t ctl_get_watchdog = control_code(16);
inline constexpr std::uint32_t ctl_set_mask = control_code(17);
inline constexpr std::uint32_t ctl_get_mask = control_code(18);
inline constexpr std::uint32_t ctl_get_word = control_code(19);
inline constexpr std::uint32_t ctl_set_word = control_code(20);
inline constexpr std::uint32_t ctl_get_revision = control_code(21);
inline constexpr std::uint32_t ctl_next_log_entry = control_code(22);

// One device control as the device received it.
struct ControlSeen {
  std::uint32_t code;
  std::vector<std::uint8_t> input;
  std::uint32_t out_size;
};

class K20Device {
 public:
  K20Device();
  ~K20Device();
  K20Device(const K20Device&) = delete;
  K20Device& operator=(const K20Device&) = delete;

  // Serves the device as `name` on the machine at `root` (stops with the device).
  void serve(const std::filesystem::path& root, std::string_view name = "TAVRIX");
  void stop();

  // Readings and states; each change is compared with the thresholds at once.
  void set_reading(Sensor sensor, std::int32_t hundredths);
  void set_threshold(Kind kind, Sensor sensor, std::int32_t hundredths);
  void set_enable_mask(std::uint32_t mask);
  void set_fan_running(bool running);
  void set_door_open(bool open);
  // The state word as reported (0, 62, 144, 191 follow from fan and door; any value can be forced).
  void set_state_word(std::uint32_t word);
  void set_watchdog(std::uint32_t value);
  void set_revision(std::uint32_t value);

  // Conditions raised or cleared directly: the bit becomes pending with the given asserted state.
  void raise(int bit);
  void clear(int bit);
  // Posts several at once: these pending bits, asserted where `asserted` has them.
  void post(std::uint32_t pending, std::uint32_t asserted);

  // The BIOS event log; each handle reads it from the start.
  void add_log_entry(const std::array<std::uint8_t, log_entry_size>& entry);
  void clear_log();

  // Faults. The next read (one waiting now, or the next to come) fails with `error`; the next
  // record delivered is cut to `bytes`; the next control with `code` fails with `error`; controls
  // with a held code wait until released.
  void fail_next_read(DWORD error);
  void short_next_read(std::uint32_t bytes);
  void fail_next_control(std::uint32_t code, DWORD error);
  // The next control with `code` that succeeds answers only its first `bytes` bytes.
  void short_next_control(std::uint32_t code, std::uint32_t bytes);
  void hold_control(std::uint32_t code);
  void release_control(std::uint32_t code);

  struct Snapshot {
    SensorWords values;  // word 7 = the state word
    std::array<SensorWords, kind_count> thresholds;
    std::uint32_t enable_mask, watchdog, device_word, revision;
    std::uint32_t pending, asserted;
    bool fan_running, door_open;
    std::size_t reads_served, reads_waiting, held_controls, log_entries;
  };
  Snapshot snapshot() const;
  std::vector<ControlSeen> controls_seen() const;
  void forget_controls();

 private:
  class Session;
  friend class Session;

  void read(std::uint32_t max_bytes, sim::Reply reply);
  using Cursor = std::shared_ptr<std::size_t>;  // a handle's place in the BIOS log
  void control(const Cursor& cursor, std::uint32_t code, std::span<const std::uint8_t> in,
               std::uint32_t out_size, sim::Reply reply);
  // With mutex_ held.
  void answer_control(const Cursor& cursor, std::uint32_t code, const std::vector<std::uint8_t>& in,
                      std::uint32_t out_size, const sim::Reply& reply);
  void evaluate();
  void deliver();
  void flip(int bit, bool asserted);

  mutable std::mutex mutex_;
  SensorWords values_{};
  std::array<SensorWords, kind_count> thresholds_{};
  std::uint32_t enable_mask_ = 0x7F;
  std::uint32_t watchdog_ = 0, device_word_ = 0, revision_ = 0x0102;
  bool fan_running_ = true, door_open_ = false;
  std::uint32_t pending_ = 0, asserted_ = 0;
  std::vector<std::array<std::uint8_t, log_entry_size>> log_;
  std::deque<sim::Reply> waiting_reads_;
  std::size_t reads_served_ = 0;
  std::optional<DWORD> read_fault_;
  std::optional<std::uint32_t> short_read_;
  std::map<std::uint32_t, DWORD> control_faults_;
  std::map<std::uint32_t, std::uint32_t> short_controls_;
  sim::HeldControls held_;
  std::vector<ControlSeen> seen_;
  std::unique_ptr<sim::DeviceServer> server_;
};

}  // namespace k20sim
