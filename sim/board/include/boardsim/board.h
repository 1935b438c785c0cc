// The management board as its kernel driver and firmware present it at "\\.\KPX": any number of
// handles; one read returns one whole board message from a device-wide outgoing queue, handed to
// whichever handle reads next; each write is one message to the firmware; device control
// 0x8001E000 resets the board, which is then silent for a while. The firmware answers the paired
// requests with well-formed replies, records everything it receives, runs the firmware update
// exchange, and carries console packets to a console firmware (console.h). Test equipment: the
// knobs below are what the control CLI and the tests turn.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KpxMessage.h"
#include "boardsim/console.h"
#include "plat/types.h"
#include "sim/device_server.h"

namespace boardsim {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline constexpr std::uint32_t ctl_reset = 0x8001E000u;

// Sensors of the temperature lists (58, 74) and rails of the voltage lists (68, 75), in list order.
inline constexpr const char* kSensorNames[2] = {"On Board", "Remote"};
inline constexpr const char* kRailNames[4] = {"Plus 5 Volts", "Minus 5 Volts", "Plus 12 Volts", "Minus 12 Volts"};

// One message as the board received it.
struct Received {
  std::uint64_t sequence;  // from 1, in order of arrival
  std::uint64_t handle;    // which open handle wrote it
  std::size_t bytes;       // bytes of the write (length + 4 when well formed)
  KpxMessage message;
};

struct TemperatureThresholds {
  float low, high, panic, rising, start;
};
struct VoltageThresholds {
  float low, high;
};

struct StatusItem {
  WORD kind;
  std::string name;
  std::vector<std::uint8_t> value;
};

enum class UpdateState { idle, verifying, requested, downloading };

// What the host told the board at its last set-up (44, 48, 53, 49) and its last text reply (30).
struct HostReport {
  WORD hard_reset = 0, power_switch = 0, line_power_ok = 0;  // 44: the configuration switches
  std::string os, bios, version, computer;                   // 44: its four strings
  int weekday = -1, month = 0, day = 0, year = 0;            // 48
  int hour = -1, minute = 0, second = 0;                     // 53
  DWORD bias = 0;
  WORD daylight_bias = 0;
  std::string standard_abbreviation, daylight_abbreviation;
  int host_state = -1;  // 49
  int text_id = -1;     // 30
  std::string text;
};

class Board : private ConsoleLink {
 public:
  Board();
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Serves the device as `name` on the machine at `root` (stops with the board).
  void serve(const std::filesystem::path& root, std::string_view name = "KPX");
  void stop();

  // Messages the board sends by itself (queued for the next read).
  void send(const KpxMessage& message);
  void indicate(WORD reason, std::span<const std::uint8_t> data = {});  // 26
  void reboot_request();                                                // 38
  void text_request(WORD string_id);                                    // 23
  void setup_request();                                                 // 4095

  // What the firmware reports.
  void set_temperature(int sensor, float degrees);
  void set_voltage(int rail, float volts);
  void set_temperature_thresholds(int sensor, TemperatureThresholds thresholds);
  void set_voltage_thresholds(int rail, VoltageThresholds thresholds);

  // Reply faults, by reply id: each reply is held back `delay`; `count` replies are dropped
  // (negative: every one until set to 0).
  void delay_replies(WORD reply_id, Milliseconds delay);
  void drop_replies(WORD reply_id, int count);
  // The board answers nothing (and drops what it would have sent) for `span` from now; after a
  // reset it is silent for the reset silence.
  void silence(Milliseconds span);
  void set_reset_silence(Milliseconds span);
  // After the host ends an update the board restarts: silent for this span.
  void set_update_silence(Milliseconds span);

  // The firmware update, board side. `start_update` asks the host (65) as the board's own update
  // command does; message 10 from the host does the same with the default block size.
  void start_update(int which, WORD block_size);
  void set_block_size(WORD block_size);
  // The block with this counter is answered 133 with `reason` (once); the board then asks again.
  void nak_block(WORD counter, WORD reason);
  // The block with this counter is answered 138: the board ends the download itself (once).
  void end_at_block(WORD counter);

  // Faults of the device surface: the next read fails with `error`.
  void fail_next_read(DWORD error);

  void set_console(std::unique_ptr<ConsoleFirmware> console);
  // The console firmware's control command and its lines for "show" (no console: an error, "").
  std::string console_command(const std::vector<std::string>& words);
  std::string console_show() const;

  struct User {
    std::string description;
    std::string password;
  };
  struct Alert {
    WORD code;
    std::vector<std::uint8_t> data;
  };
  struct Snapshot {
    std::array<float, 2> temperatures;
    std::array<float, 4> voltages;
    std::array<TemperatureThresholds, 2> temperature_thresholds;
    std::array<VoltageThresholds, 4> voltage_thresholds;
    std::map<std::string, User> users;
    std::map<WORD, StatusItem> items;
    std::vector<Alert> alerts;
    HostReport host;
    UpdateState update;
    int update_which;  // 0 BIOS, 1 application
    std::map<int, std::vector<std::uint8_t>> images;  // completed updates by which
    int updates_completed, updates_aborted, naks_sent;
    std::uint64_t resets, malformed_writes, lost_outgoing;
    std::size_t reads_waiting, outgoing_queued, replies_scheduled, handles_open;
    bool silent;
  };
  Snapshot snapshot() const;
  std::vector<Received> received() const;
  void forget_received();
  // Waits until `done` holds for what the board received, at most `limit`.
  bool wait_received(const std::function<bool(const std::vector<Received>&)>& done, Milliseconds limit) const;

 private:
  class Session;
  friend class Session;
  struct Read {
    std::uint32_t max_bytes;
    sim::Reply reply;
  };
  struct Scheduled {
    Clock::time_point due;
    KpxMessage message;
  };

  void read(std::uint32_t max_bytes, sim::Reply reply);
  void write(std::uint64_t handle, std::span<const std::uint8_t> data, sim::Reply reply);
  void control(std::uint32_t code, std::span<const std::uint8_t> in, sim::Reply reply);
  void handle_opened(bool open);
  void send_to_host(std::span<const std::uint8_t> packet) override;

  // With mutex_ held.
  void firmware(const KpxMessage& message);
  void answer(const KpxMessage& request);
  void reply(KpxMessage message);
  void queue(const KpxMessage& message);
  void deliver();
  bool silent_now() const;
  void update_message(const KpxMessage& message);
  void ask_for_image();
  KpxMessage temperature_readings() const;
  KpxMessage voltage_readings() const;
  KpxMessage status_items() const;
  KpxMessage temperature_list() const;
  KpxMessage voltage_list() const;
  void timer_loop();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // received_ grew, the timer has work, or stopping
  std::array<float, 2> temperatures_{25.0f, 30.0f};
  std::array<float, 4> voltages_{5.0f, -5.0f, 12.0f, -12.0f};
  std::array<TemperatureThresholds, 2> temperature_thresholds_{};
  std::array<VoltageThresholds, 4> voltage_thresholds_{};
  std::map<std::string, User> users_;
  std::map<WORD, StatusItem> items_;
  std::vector<Alert> alerts_;
  HostReport host_;
  std::map<WORD, Milliseconds> delays_;
  std::map<WORD, int> drops_;
  Clock::time_point silent_until_{};
  Milliseconds reset_silence_{500};
  Milliseconds update_silence_{0};

  UpdateState update_ = UpdateState::idle;
  int update_which_ = 0;
  WORD block_size_ = 512;
  WORD update_block_size_ = 512;
  WORD next_counter_ = 0;
  std::vector<std::uint8_t> image_;
  std::map<int, std::vector<std::uint8_t>> images_;
  std::optional<std::pair<WORD, WORD>> nak_;  // counter, reason
  std::optional<WORD> end_at_;
  int updates_completed_ = 0, updates_aborted_ = 0, naks_sent_ = 0;

  std::deque<KpxMessage> outgoing_;
  std::deque<Read> reads_;
  std::optional<DWORD> read_fault_;
  std::vector<Scheduled> scheduled_;
  std::vector<Received> received_;
  std::uint64_t next_sequence_ = 1, next_handle_ = 1;
  std::uint64_t resets_ = 0, malformed_ = 0, lost_ = 0;
  std::size_t handles_open_ = 0;
  std::shared_ptr<ConsoleFirmware> console_;
  bool stopping_ = false;
  std::thread timer_;
  std::unique_ptr<sim::DeviceServer> server_;
};

}  // namespace boardsim
