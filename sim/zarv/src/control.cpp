/*
 * Turns text commands into calls on a ZarvDevice, and gives other programs a client that writes
 * those commands and reads the replies. On the device side execute passes the line to
 * sim::run_command, and run checks the words it gets, calls the device and returns text that
 * starts with "ok". On the client side Client::run sends a line, insists on that "ok" and strips
 * it, so the typed methods built on it parse just the value. Both sides depend on one text format:
 * a change to what get, calls or hex print needs the matching change in Client::get, Client::calls
 * or unhex.
 */
#include "zarvsim/control.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/control_server.h"

namespace zarvsim {

namespace {

using Bad = sim::BadCommand;
using sim::parse_number;

std::uint32_t u32(const std::string& s) { return static_cast<std::uint32_t>(parse_number(s)); }

// The range is checked before the narrowing cast, so 256 is refused instead of wrapping to 0.
std::uint8_t byte(const std::string& s) {
  auto v = parse_number(s);
  if (v < 0 || v > 255) throw Bad("not a byte: " + s);
  return static_cast<std::uint8_t>(v);
}

// Bytes from words[first...], at most `limit` of them.
std::vector<std::uint8_t> bytes(const std::vector<std::string>& w, std::size_t first, std::size_t limit) {
  // With first 1 and limit 5, as for supplies, six words pass and a seventh throws. Fewer words
  // than the limit are fine and give a shorter list.
  if (w.size() > first + limit) throw Bad("more than " + std::to_string(limit) + " bytes");
  std::vector<std::uint8_t> out;
  for (std::size_t i = first; i < w.size(); ++i) out.push_back(byte(w[i]));
  return out;
}

// A short list leaves the rest of the record zero: "supplies 0x1f" gives 1f 00 00 00 00. A list
// longer than N is refused by bytes, which keeps the copy inside the array.
template <std::size_t N>
std::array<std::uint8_t, N> record(const std::vector<std::string>& w, std::size_t first) {
  auto list = bytes(w, first, N);
  std::array<std::uint8_t, N> out{};
  std::copy(list.begin(), list.end(), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> data, const char* separator) {
  // Empty data needs a visible mark: Client::calls reads three words per line, and a blank third
  // one would make it take the next line's code as the input. unhex turns "-" back into no bytes.
  if (data.empty()) return "-";
  std::string out;
  // Two hex digits and the terminating zero.
  char two[3];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    if (i) out += separator;
    out += two;
  }
  return out;
}

// Ten characters and the terminator, so 16 is enough. Client::calls reads the text back in base
// 16, which accepts the 0x prefix.
std::string code_text(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// "none" keeps a value that was never written apart from a written 0; Client::get maps it back to
// an empty optional.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "none";
}

// Works on a snapshot taken under one lock, so the lines agree with one another even while
// controls arrive.
std::string show(const ZarvDevice::Snapshot& s) {
  std::ostringstream out;
  out << "ok\ndvm";
  // Channels that read 0 are left out, so a missing channel means 0.
  for (std::uint32_t c = 0; c < dvm_channels; ++c)
    if (s.dvm[c] != 0) out << ' ' << c << '=' << s.dvm[c];
  out << "\nsupplies " << hex(s.supplies, " ") << "\nrequirements";
  // The same order as the nine-word form of the requirements command: required, unused, per
  // supply.
  for (auto r : s.requirements.required) out << ' ' << r;
  out << ' ' << s.requirements.unused;
  for (auto p : s.requirements.per_supply) out << ' ' << p;
  out << "\nsecurity " << s.security_switch << "\npower-switch " << s.power_switch << "\nups " << s.ups_status
      << "\ndisks " << hex(s.disks, " ") << "\npower-off " << optional_text(s.power_off_at_reboot) << "\nwatchdog "
      << optional_text(s.watchdog) << "\ndisk-control "
      << (s.disk_control ? hex(*s.disk_control, " ") : std::string("none")) << "\nqueued " << s.events_queued
      << "\nwaiting " << s.events_waiting << "\ndelivered " << s.events_delivered << "\nerrorlog "
      << s.error_log_entries << "\nheld " << s.held_controls << '\n';
  return out.str();
}

std::string get(const ZarvDevice::Snapshot& s, const std::string& what) {
  std::string value;
  if (what == "power-off") value = optional_text(s.power_off_at_reboot);
  else if (what == "watchdog") value = optional_text(s.watchdog);
  else if (what == "disk-control") value = s.disk_control ? hex(*s.disk_control, " ") : "none";
  else if (what == "security") value = std::to_string(s.security_switch);
  else if (what == "power-switch") value = std::to_string(s.power_switch);
  else if (what == "ups") value = std::to_string(s.ups_status);
  else if (what == "queued") value = std::to_string(s.events_queued);
  else if (what == "waiting") value = std::to_string(s.events_waiting);
  else if (what == "delivered") value = std::to_string(s.events_delivered);
  else if (what == "errorlog") value = std::to_string(s.error_log_entries);
  else if (what == "held") value = std::to_string(s.held_controls);
  else throw Bad("get what? " + what);
  return "ok " + value + "\n";
}

// "calls" lists the whole log, "calls CODE" only that code and "calls clear" empties it. Codes are
// compared as numbers, so 2068 finds what is printed as 0x00000814.
std::string calls(ZarvDevice& device, const std::vector<std::string>& w) {
  if (w.size() > 1 && w[1] == "clear") {
    device.forget_controls();
    return "ok\n";
  }
  std::optional<std::uint32_t> only;
  if (w.size() > 1) only = u32(w[1]);
  std::string out = "ok\n";
  // One line per control: code, output size, input. Input 11 00 sent to 0x814 with room for 4
  // bytes prints as "0x00000814 4 1100"; the empty separator keeps the input a single word for the
  // client.
  for (const auto& seen : device.controls_seen())
    if (!only || seen.code == *only)
      out += code_text(seen.code) + ' ' + std::to_string(seen.out_size) + ' ' + hex(seen.input, "") + '\n';
  return out;
}

// Arguments are converted and checked before the device is called, so a command that throws Bad
// leaves the device as it was.
std::string run(ZarvDevice& device, std::vector<std::string> w) {
  // The count includes the command word itself: need(2) asks for one argument.
  auto need = [&](std::size_t n) {
    if (w.size() < n) throw Bad("missing arguments for " + w[0]);
  };
  const std::string& c = w[0];
  if (c == "event") {
    need(2);
    if (w.size() > 4) throw Bad("event KIND [DATA1 [DATA2]]");
    // Data words left out are 0, so "event 5 3" injects {5, 3, 0}.
    device.inject(Event{u32(w[1]), w.size() > 2 ? u32(w[2]) : 0, w.size() > 3 ? u32(w[3]) : 0});
  } else if (c == "events") {
    if (w.size() != 2 || w[1] != "clear") throw Bad("events clear");
    device.clear_events();
  } else if (c == "errorlog") {
    need(2);
    if (w[1] == "add") {
      device.add_error_log(bytes(w, 2, error_log_data_max));
    } else if (w[1] == "fill") {
      need(3);
      std::uint32_t size = u32(w[2]);
      if (size > error_log_data_max) throw Bad("at most 8192 bytes");
      std::vector<std::uint8_t> data(size);
      // A repeating pattern from 0 to 255: byte 256 is 0 again and byte 300 is 44.
      for (std::uint32_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i);
      // The optional last word sets the count word apart from the real size: "errorlog fill 16
      // 100" stores 16 bytes under a count of 100.
      device.add_error_log(std::move(data), w.size() > 3 ? std::optional(u32(w[3])) : std::nullopt);
    } else if (w[1] == "clear") {
      device.clear_error_log();
    } else {
      throw Bad("errorlog add|fill|clear");
    }
  } else if (c == "dvm") {
    need(3);
    std::uint32_t channel = u32(w[1]);
    // set_dvm ignores a channel out of range without a word, so the caller learns of the mistake
    // only from this check.
    if (channel >= dvm_channels) throw Bad("no such channel: " + w[1]);
    device.set_dvm(channel, u32(w[2]));
  } else if (c == "dvm-fail") {
    need(3);
    // The channel isn't checked here, because the device looks for a fault before it checks the
    // range. Error 0 removes the fault.
    device.fail_dvm(u32(w[1]), u32(w[2]));
  } else if (c == "supplies") {
    need(2);
    device.set_supply_status(record<supply_status_size>(w, 1));
  } else if (c == "requirements") {
    Requirements r;
    // Sizes include the command word: 3 means two values, each copied to its four places, and 10
    // means all nine words.
    if (w.size() == 3) {
      r.required.fill(u32(w[1]));
      r.per_supply.fill(u32(w[2]));
    } else if (w.size() == 10) {
      for (int i = 0; i < 4; ++i) r.required[i] = u32(w[1 + i]);
      r.unused = u32(w[5]);
      for (int i = 0; i < 4; ++i) r.per_supply[i] = u32(w[6 + i]);
    } else {
      throw Bad("requirements REQUIRED PER_SUPPLY, or the nine words");
    }
    device.set_requirements(r);
  } else if (c == "security" || c == "power-switch" || c == "ups") {
    need(2);
    std::uint32_t value = u32(w[1]);
    if (c == "security") device.set_security_switch(value);
    else if (c == "power-switch") device.set_power_switch(value);
    else device.set_ups_status(value);
  } else if (c == "disks") {
    device.set_installed_disks(record<disks_size>(w, 1));
  } else if (c == "answer") {
    need(3);
    std::uint32_t code = u32(w[1]);
    // "default" and a lone "echo" are tried before the word is read as a status. "answer 0x814 0 1
    // 2" stores status 0 with the bytes 1 and 2.
    if (w[2] == "default") device.forget_answer(code);
    else if (w[2] == "echo" && w.size() == 3) device.set_answer(code, Answer{0, true, {}});
    else device.set_answer(code, Answer{u32(w[2]), false, bytes(w, 3, 4096)});
  } else if (c == "fail") {
    need(3);
    std::uint32_t code = u32(w[1]);
    if (w[2] == "none") {
      device.clear_fault(code);
    } else {
      std::uint32_t count = 1;
      // The device takes a count of 0 as "for ever", so "always" becomes 0 and a typed 0 is
      // refused below. Without a count the control fails once.
      if (w.size() > 3) count = w[3] == "always" ? 0 : u32(w[3]);
      if (w.size() > 3 && w[3] != "always" && count == 0) throw Bad("a count of at least 1, or always");
      device.fail_control(code, u32(w[2]), count);
    }
  } else if (c == "hold" || c == "release") {
    need(2);
    c == "hold" ? device.hold_control(u32(w[1])) : device.release_control(u32(w[1]));
  } else if (c == "get") {
    need(2);
    return get(device.snapshot(), w[1]);
  } else if (c == "calls") {
    return calls(device, w);
  } else if (c == "show") {
    return show(device.snapshot());
  } else {
    throw Bad("unknown command: " + c);
  }
  return "ok\n";
}

// Reverses hex with an empty separator, two digits to a byte: "1100" gives 0x11, 0x00.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::string execute(ZarvDevice& device, std::string_view line) {
  return sim::run_command(line, [&](std::vector<std::string> words) { return run(device, std::move(words)); });
}

Client::Client(std::filesystem::path root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

// Returns what follows "ok" and one separator: "ok 1\n" gives "1\n" and "ok\n" gives an empty
// string. Any other answer becomes a runtime_error that carries the command and the answer.
std::string Client::run(std::string_view line) const {
  std::string answer = send_command(root_, name_, line);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (answer.rfind("ok", 0) != 0) {
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    throw std::runtime_error("zarvsim: " + std::string(line) + ": " + answer);
  }
  answer.erase(0, 2);
  if (!answer.empty() && (answer[0] == ' ' || answer[0] == '\n')) answer.erase(0, 1);
  return answer;
}

void Client::inject(const Event& event) const {
  run("event " + std::to_string(event.kind) + ' ' + std::to_string(event.data1) + ' ' + std::to_string(event.data2));
}

void Client::add_error_log(const std::vector<std::uint8_t>& data) const {
  std::string line = "errorlog add";
  for (auto b : data) line += ' ' + std::to_string(b);
  run(line);
}

void Client::set_dvm(std::uint32_t channel, std::uint32_t value) const {
  run("dvm " + std::to_string(channel) + ' ' + std::to_string(value));
}

// A count of 0 is sent as "always", since the command refuses a literal 0; the meaning stays that
// of ZarvDevice::fail_control.
void Client::fail(std::uint32_t code, DWORD error, std::uint32_t count) const {
  run("fail " + std::to_string(code) + ' ' + std::to_string(error) + ' ' + (count ? std::to_string(count) : "always"));
}

// The newline must go before the comparison, or "none\n" would not match and would reach stoul.
std::optional<std::uint32_t> Client::get(std::string_view what) const {
  std::string value = run("get " + std::string(what));
  while (!value.empty() && value.back() == '\n') value.pop_back();
  if (value == "none") return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(value));
}

std::vector<ControlSeen> Client::calls(std::uint32_t code) const {
  std::istringstream in(run("calls " + std::to_string(code)));
  std::vector<ControlSeen> out;
  std::string code_word, input;
  std::uint32_t out_size = 0;
  // The text order is code, size, input, while ControlSeen takes the input before the size.
  while (in >> code_word >> out_size >> input)
    out.push_back(ControlSeen{static_cast<std::uint32_t>(std::stoul(code_word, nullptr, 16)), unhex(input), out_size});
  return out;
}

}  // namespace zarvsim
