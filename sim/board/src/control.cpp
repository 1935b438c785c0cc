/*
 * Turns one line of text into calls on the board and answers with text. execute passes the line to
 * sim::run_command, which hands the words to run; run picks a branch by the first word and
 * converts the others with small parsers that throw Bad on malformed input. Conversion comes
 * before the board method is called, so a word refused here leaves the board as it was. Commands
 * that only act answer "ok", while show and received build reports from what the board returns. No
 * state is kept here between two commands.
 */
#include "boardsim/control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <vector>

#include "plat/names.h"

namespace boardsim {

namespace {

using Bad = sim::BadCommand;
using Words = std::vector<std::string>;

float decimal(const std::string& word) {
  char* end = nullptr;
  float value = std::strtof(word.c_str(), &end);
  // strtof stops at the first character it can't use, so "4.5V" leaves end before the string's end
  // and is refused. An empty word needs its own test: end would equal the string's end and the
  // result would be 0.
  if (word.empty() || end != word.c_str() + word.size()) throw Bad("not a decimal number: " + word);
  return value;
}

WORD word16(const std::string& s) {
  auto v = sim::parse_number(s);
  // Checked before the cast, which would otherwise wrap 65536 to 0.
  if (v < 0 || v > 0xFFFF) throw Bad("not a 16-bit number: " + s);
  return static_cast<WORD>(v);
}

std::vector<std::uint8_t> bytes(const Words& w, std::size_t from) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < w.size(); ++i) {
    auto v = sim::parse_number(w[i]);
    if (v < 0 || v > 255) throw Bad("not a byte: " + w[i]);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // The send command copies this vector into a message payload with memcpy, so the limit keeps
  // that copy in bounds. A start index past the last word just gives an empty vector.
  if (out.size() > kKpxPayloadSize) throw Bad("more than 1000 payload bytes");
  return out;
}

int sensor_named(const std::string& word) {
  if (plat::names::iequals(word, "on-board") || word == "0") return 0;
  if (plat::names::iequals(word, "remote") || word == "1") return 1;
  throw Bad("unknown sensor (on-board, remote): " + word);
}

// The position in the list is the rail number handed to the board, so "-12" gives 3; the match is
// exact, sign included.
int rail_named(const std::string& word) {
  static const char* names[4] = {"+5", "-5", "+12", "-12"};
  for (int r = 0; r < 4; ++r)
    if (word == names[r]) return r;
  throw Bad("unknown rail (+5, -5, +12, -12): " + word);
}

const char* state_name(UpdateState state) {
  switch (state) {
    case UpdateState::idle:
      return "idle";
    case UpdateState::verifying:
      return "verifying";
    case UpdateState::requested:
      return "requested";
    // States without a case of their own are reported as downloading, so a new UpdateState needs
    // its own case to be told apart.
    default:
      return "downloading";
  }
}

// One received message a line: sequence, handle, id, length, meaning and payload bytes. User
// records and console packets carry passwords, so only their length is shown.
std::string received_lines(const std::vector<Received>& received) {
  std::ostringstream out;
  out << "ok\n";
  for (const Received& r : received) {
    const KpxMessage& m = r.message;
    const KpxCatalogueEntry* entry = KpxFindMessage(m.GetId());
    out << r.sequence << " handle " << r.handle << " id " << m.GetId() << " length " << m.GetLength() << " ("
        << (entry ? entry->meaning : "unknown") << ")";
    if (r.bytes != m.UsedLength() + kKpxHeaderSize) out << " written " << r.bytes;
    if (m.GetId() != KpxMsg::AddUser && m.GetId() != KpxMsg::ConsoleToBoard) {
      std::size_t n = std::min<std::size_t>(m.UsedLength(), 64);
      if (n) out << ":";
      // hex stays set on the stream, so dec is restored before the next decimal field; setw holds
      // for one value only and is repeated. Byte 10 prints as 0a.
      for (std::size_t i = 0; i < n; ++i)
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(*m.Payload(i)) << std::dec;
      if (n < m.UsedLength()) out << " ...";
    }
    out << '\n';
  }
  return out.str();
}

// The lines built from the snapshot belong together; the console text at the end is fetched by a
// separate call and may be from a later moment.
std::string show(const Board& board) {
  Board::Snapshot s = board.snapshot();
  std::ostringstream out;
  out << "ok\n";
  for (int i = 0; i < 2; ++i) {
    const TemperatureThresholds& t = s.temperature_thresholds[i];
    out << "temperature " << kSensorNames[i] << ' ' << s.temperatures[i] << " thresholds " << t.low << ' '
        << t.high << ' ' << t.panic << ' ' << t.rising << ' ' << t.start << '\n';
  }
  for (int i = 0; i < 4; ++i)
    out << "voltage " << kRailNames[i] << ' ' << s.voltages[i] << " thresholds " << s.voltage_thresholds[i].low
        << ' ' << s.voltage_thresholds[i].high << '\n';
  for (const auto& [name, user] : s.users) out << "user " << name << " (" << user.description << ")\n";
  for (const auto& [id, item] : s.items)
    out << "item " << id << " kind " << item.kind << ' ' << item.name << " (" << item.value.size() << " bytes)\n";
  for (const auto& alert : s.alerts) out << "alert " << alert.code << " (" << alert.data.size() << " bytes)\n";
  const HostReport& h = s.host;
  if (!h.computer.empty() || !h.os.empty())
    out << "host " << h.computer << " os \"" << h.os << "\" bios \"" << h.bios << "\" version \"" << h.version
        << "\" switches " << h.hard_reset << ' ' << h.power_switch << ' ' << h.line_power_ok << '\n';
  // A negative field means there is nothing to print, while 0 counts as a value: hour 0 is
  // midnight and is shown.
  if (h.weekday >= 0)
    out << "date " << h.year << '-' << h.month << '-' << h.day << " weekday " << h.weekday << '\n';
  // The biases are cast to 16 signed bits for printing, which turns 0xFFC4 into -60.
  if (h.hour >= 0)
    out << "time " << h.hour << ':' << h.minute << ':' << h.second << " bias " << static_cast<std::int16_t>(h.bias)
        << " daylight bias " << static_cast<std::int16_t>(h.daylight_bias) << ' ' << h.standard_abbreviation << '/'
        << h.daylight_abbreviation << '\n';
  if (h.host_state >= 0) out << "host state " << h.host_state << '\n';
  if (h.text_id >= 0) out << "text " << h.text_id << " \"" << h.text << "\"\n";
  out << "update " << state_name(s.update) << (s.update_which ? " application" : " bios") << " completed "
      << s.updates_completed << " aborted " << s.updates_aborted << " naks " << s.naks_sent << '\n';
  for (const auto& [which, image] : s.images)
    out << "image " << (which ? "application" : "bios") << ' ' << image.size() << " bytes\n";
  out << "resets " << s.resets << "\nmalformed " << s.malformed_writes << "\nlost " << s.lost_outgoing
      << "\nhandles " << s.handles_open << "\nwaiting " << s.reads_waiting << "\nqueued " << s.outgoing_queued
      << "\nscheduled " << s.replies_scheduled << "\nsilent " << (s.silent ? "yes" : "no") << '\n';
  out << board.console_show();
  return out.str();
}

std::string run(Board& board, Words w) {
  // n counts the command word too, so need(2) asks for one argument. Words beyond those a branch
  // reads are ignored.
  auto need = [&](std::size_t n) {
    if (w.size() < n) throw Bad("missing arguments for " + w[0]);
  };
  auto ms = [](const std::string& s) {
    auto v = sim::parse_number(s);
    if (v < 0) throw Bad("not a time in ms: " + s);
    return Milliseconds(v);
  };
  const std::string& c = w[0];
  if (c == "indicate") {
    need(2);
    auto data = bytes(w, 2);
    // Two bytes less than bytes() allows, because the indication's 16-bit code shares the payload
    // with the data.
    if (data.size() > kKpxPayloadSize - 2) throw Bad("more than 998 data bytes");
    board.indicate(word16(w[1]), data);
  } else if (c == "reboot-request") {
    board.reboot_request();
  } else if (c == "text-request") {
    need(2);
    board.text_request(word16(w[1]));
  } else if (c == "setup-request") {
    board.setup_request();
  } else if (c == "send") {
    need(2);
    KpxMessage m(word16(w[1]));
    auto data = bytes(w, 2);
    // data() may be null for an empty vector, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!data.empty()) std::memcpy(m.Payload(0), data.data(), data.size());
    m.SetLength(static_cast<WORD>(data.size()));
    board.send(m);
  } else if (c == "temperature") {
    need(3);
    board.set_temperature(sensor_named(w[1]), decimal(w[2]));
  } else if (c == "voltage") {
    need(3);
    board.set_voltage(rail_named(w[1]), decimal(w[2]));
  } else if (c == "temperature-thresholds") {
    need(7);
    board.set_temperature_thresholds(sensor_named(w[1]),
                                     {decimal(w[2]), decimal(w[3]), decimal(w[4]), decimal(w[5]), decimal(w[6])});
  } else if (c == "voltage-thresholds") {
    need(4);
    // No order is required of the two values, as a minus rail can have low -10 and high -14.
    board.set_voltage_thresholds(rail_named(w[1]), {decimal(w[2]), decimal(w[3])});
  } else if (c == "delay") {
    need(3);
    board.delay_replies(word16(w[1]), ms(w[2]));
  } else if (c == "drop") {
    need(3);
    // -1 stands for every reply, so a typed -1 means the same as all; anything lower is refused.
    int count = w[2] == "all" ? -1 : w[2] == "none" ? 0 : static_cast<int>(sim::parse_number(w[2]));
    if (count < -1) throw Bad("drop REPLY_ID COUNT|all|none");
    board.drop_replies(word16(w[1]), count);
  } else if (c == "silence") {
    need(2);
    board.silence(ms(w[1]));
  } else if (c == "reset-silence") {
    need(2);
    board.set_reset_silence(ms(w[1]));
  } else if (c == "update-silence") {
    need(2);
    board.set_update_silence(ms(w[1]));
  } else if (c == "update") {
    need(2);
    if (w[1] != "bios" && w[1] != "application") throw Bad("update bios|application [BLOCK_SIZE]");
    // 0 selects the BIOS image and 1 the application, the same numbers show uses to name them; the
    // block size is 512 unless given.
    board.start_update(w[1] == "bios" ? 0 : 1, w.size() > 2 ? word16(w[2]) : 512);
  } else if (c == "block-size") {
    need(2);
    board.set_block_size(word16(w[1]));
  } else if (c == "nak") {
    need(3);
    board.nak_block(word16(w[1]), word16(w[2]));
  } else if (c == "end-at") {
    need(2);
    board.end_at_block(word16(w[1]));
  } else if (c == "fail-read") {
    need(2);
    board.fail_next_read(static_cast<DWORD>(sim::parse_number(w[1])));
  } else if (c == "received") {
    if (w.size() > 1 && w[1] == "clear") {
      board.forget_received();
      return "ok\n";
    }
    return received_lines(board.received());
  } else if (c == "show") {
    return show(board);
  } else if (c == "console") {
    return board.console_command(Words(w.begin() + 1, w.end()));
  } else {
    throw Bad("unknown command: " + c);
  }
  return "ok\n";
}

}  // namespace

// A Bad thrown in run doesn't reach the caller as an exception: the reply then starts with
// "error".
std::string execute(Board& board, std::string_view line) {
  return sim::run_command(line, [&](Words words) { return run(board, std::move(words)); });
}

}  // namespace boardsim
