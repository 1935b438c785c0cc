/*
 * Turns one line of text into calls on a K20Device and returns the answer text. execute() lets
 * sim::run_command split the line and hands the words to run(), which picks a branch by the first
 * word, converts the arguments and calls the matching device method. Arguments that don't fit are
 * thrown as Bad and come back to the caller as an "error" answer. No state is kept between
 * commands; locking is left to the device methods.
 */
#include "k20sim/control.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "plat/names.h"
#include "sim/control_server.h"

namespace k20sim {

namespace {

using Bad = sim::BadCommand;
using sim::parse_number;

Sensor sensor_named(const std::string& word) {
  static const std::pair<const char*, Sensor> names[] = {
      {"t1", thermal1}, {"thermal1", thermal1}, {"t2", thermal2}, {"thermal2", thermal2},
      {"+5", plus5},    {"p5", plus5},          {"+12", plus12},  {"p12", plus12},
      {"-12", minus12}, {"m12", minus12},       {"s1", slot1},    {"cpu1", slot1},
      {"s2", slot2},    {"cpu2", slot2}};
  for (auto& [name, sensor] : names)
    if (plat::names::iequals(word, name)) return sensor;
  throw Bad("unknown sensor: " + word);
}

Kind kind_named(const std::string& word) {
  static const std::pair<const char*, Kind> names[] = {
      {"uf", upper_fatal}, {"uw", upper_warning}, {"lf", lower_fatal}, {"lw", lower_warning}};
  for (auto& [name, kind] : names)
    if (plat::names::iequals(word, name)) return kind;
  throw Bad("unknown threshold kind: " + word);
}

// Formats one snapshot, so the printed values all belong to the same moment. Each item gets its
// own line after "ok"; the eight words of a record are printed raw, with temperatures and voltages
// in hundredths.
std::string show(const K20Device::Snapshot& s) {
  std::ostringstream out;
  auto words = [&](const char* label, const SensorWords& w) {
    out << label;
    for (int i = 0; i < 8; ++i) out << ' ' << w[i];
    out << '\n';
  };
  out << "ok\n";
  words("values", s.values);
  words("uf", s.thresholds[upper_fatal]);
  words("uw", s.thresholds[upper_warning]);
  words("lf", s.thresholds[lower_fatal]);
  words("lw", s.thresholds[lower_warning]);
  // The stream stays in hex until std::dec, so the three masks come first and the decimal counts
  // follow.
  out << std::hex << "mask 0x" << s.enable_mask << "\npending 0x" << s.pending << "\nasserted 0x" << s.asserted
      << std::dec << "\nwatchdog " << s.watchdog << "\nfan " << (s.fan_running ? "running" : "stopped")
      << "\ndoor " << (s.door_open ? "open" : "closed") << "\nreads " << s.reads_served << "\nwaiting "
      << s.reads_waiting << "\nheld " << s.held_controls << "\nlog " << s.log_entries << '\n';
  return out.str();
}

std::string run(K20Device& device, std::vector<std::string> w) {
  // The count includes the command word itself: need(3) guarantees w[1] and w[2]. It must run
  // before the arguments are indexed.
  auto need = [&](std::size_t n) {
    if (w.size() < n) throw Bad("missing arguments for " + w[0]);
  };
  // A negative number wraps here, so "mask -1" sets all 32 bits.
  auto u32 = [](const std::string& s) { return static_cast<std::uint32_t>(parse_number(s)); };
  auto i32 = [](const std::string& s) { return static_cast<std::int32_t>(parse_number(s)); };
  auto bit = [&](const std::string& s) {
    auto b = parse_number(s);
    // The device masks bit numbers with 31, so 32 would quietly become bit 0 if it were let
    // through.
    if (b < 0 || b > 31) throw Bad("bit out of range: " + s);
    return static_cast<int>(b);
  };
  const std::string& c = w[0];
  if (c == "set") {
    need(3);
    device.set_reading(sensor_named(w[1]), i32(w[2]));
  } else if (c == "threshold") {
    need(4);
    device.set_threshold(kind_named(w[1]), sensor_named(w[2]), i32(w[3]));
  } else if (c == "mask") {
    need(2);
    device.set_enable_mask(u32(w[1]));
  } else if (c == "fan") {
    need(2);
    if (w[1] != "running" && w[1] != "stopped") throw Bad("fan running|stopped");
    device.set_fan_running(w[1] == "running");
  } else if (c == "door") {
    need(2);
    if (w[1] != "open" && w[1] != "closed") throw Bad("door open|closed");
    device.set_door_open(w[1] == "open");
  } else if (c == "state") {
    need(2);
    device.set_state_word(u32(w[1]));
  } else if (c == "watchdog") {
    need(2);
    device.set_watchdog(u32(w[1]));
  } else if (c == "revision") {
    need(2);
    device.set_revision(u32(w[1]));
  } else if (c == "raise" || c == "clear") {
    need(2);
    c == "raise" ? device.raise(bit(w[1])) : device.clear(bit(w[1]));
  } else if (c == "post") {
    need(3);
    device.post(u32(w[1]), u32(w[2]));
  } else if (c == "log") {
    need(2);
    if (w[1] == "clear") {
      device.clear_log();
    } else if (w[1] == "add") {
      // Nine words are "log", "add", the type and six date and time bytes. At most 76 data bytes
      // may follow, which fill entry bytes 8 to 83, so 85 words is the limit.
      need(9);
      if (w.size() > 2 + 7 + (log_entry_size - 8)) throw Bad("too many data bytes");
      // Starts zeroed, so byte 1 and the data bytes not given stay 0.
      std::array<std::uint8_t, log_entry_size> entry{};
      auto byte = [&](const std::string& s) {
        auto v = parse_number(s);
        if (v < 0 || v > 255) throw Bad("not a byte: " + s);
        return static_cast<std::uint8_t>(v);
      };
      entry[0] = byte(w[2]);
      for (int i = 0; i < 6; ++i) entry[2 + i] = byte(w[3 + i]);  // year month day hour minute second
      // Word 9 lands in byte 8. For "log add 8 99 12 31 23 59 58 0x34 0x12", byte 0 is 8, bytes 2
      // to 7 hold the date and time, and bytes 8 and 9 are 0x34 and 0x12.
      for (std::size_t i = 9; i < w.size(); ++i) entry[8 + (i - 9)] = byte(w[i]);
      device.add_log_entry(entry);
    } else {
      throw Bad("log add|clear");
    }
  } else if (c == "fail-read") {
    need(2);
    device.fail_next_read(u32(w[1]));
  } else if (c == "short-read") {
    need(2);
    device.short_next_read(u32(w[1]));
  } else if (c == "fail-control") {
    need(3);
    device.fail_next_control(u32(w[1]), u32(w[2]));
  } else if (c == "short-control") {
    need(3);
    device.short_next_control(u32(w[1]), u32(w[2]));
  } else if (c == "hold" || c == "release") {
    need(2);
    c == "hold" ? device.hold_control(u32(w[1])) : device.release_control(u32(w[1]));
  } else if (c == "show") {
    return show(device.snapshot());
  } else {
    throw Bad("unknown command: " + c);
  }
  return "ok\n";
}

}  // namespace

std::string execute(K20Device& device, std::string_view line) {
  return sim::run_command(line, [&](std::vector<std::string> words) { return run(device, std::move(words)); });
}

}  // namespace k20sim
