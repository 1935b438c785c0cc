/*
 * Simulates the text console of a board: it answers login and command messages from a host, packs
 * the replies into CRC-protected packets and repeats them until acknowledged. Public calls change
 * state or fill queues under one mutex, while a single worker thread drains them. A host payload
 * goes from the inbox through packet and message parsing to the login or command code, whose reply
 * is cut into numbered packets and sent one at a time. An attention byte clears the session and
 * must come before a host restarts its own numbering, or its first packet can pass for a resend.
 */
#include "boardsim/board_console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kpxproto.h"
#include "kpxutil.h"
#include "plat/clock.h"

namespace boardsim {

namespace {

// Reply statuses of the console (0 is success).
constexpr WORD kServerNotRunning = 3403;
constexpr WORD kServerPowerOff = 3404;
constexpr WORD kServerPowerAlreadyOn = 3406;
constexpr WORD kInvalidCommand = 3800;
constexpr WORD kInvalidArgument = 3801;
constexpr WORD kNoActiveSession = 3802;

constexpr const char* kPrompt = "login   : ";

// The server's 12 V supply feeds the +12V and -12V rails (the third and fourth): a server that is
// off reads 0 on them.
double RailReading(const ConsoleBoardState& s, std::size_t rail) {
  // Rails count from 0 here but from 1 in the control command, so 2 and 3 are the rails that
  // "voltage 3" and "voltage 4" set.
  bool twelve_volts = rail == 2 || rail == 3;
  return twelve_volts && !s.server_powered ? 0.0 : s.voltages[rail].reading;
}
constexpr const char* kBusy = "BVX Busy...";
// A full text of 996 bytes plus two 4-byte headers makes a message of 1004 bytes, so at the
// default fragment size it travels as two packets of 986 and 18 bytes.
constexpr std::size_t kMaxText = 996;

// Low byte first: 3403 (0x0D4B) is stored as 4B 0D. word_at reads the same order back.
void put_word(std::vector<BYTE>& v, WORD w) {
  v.push_back(static_cast<BYTE>(w));
  v.push_back(static_cast<BYTE>(w >> 8));
}

// The caller must have checked that two bytes are there.
WORD word_at(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Accepts the text only if it is a number from end to end: "12x" stops at the x and fails, and an
// empty text leaves end at begin. errno is cleared first because strtod sets it on overflow but
// does not reset it on success.
bool number_of(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtod(begin, &end);
  return end != begin && *end == '\0' && errno == 0;
}

// The numbers after the first `skip` words; false unless there are exactly `count` of them.
bool numbers_of(const std::vector<std::string>& words, std::size_t skip, std::size_t count, std::vector<double>& out) {
  // Too many words fail just like too few, so a stray argument makes the whole command invalid. On
  // a false result `out` may be partly filled and must not be used.
  if (words.size() != skip + count) return false;
  out.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    if (!number_of(words[skip + i], out[i])) return false;
  return true;
}

// Callers pass as many values as their format has conversions; the spare zeros are ignored by
// snprintf. Output beyond 127 characters is cut off.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

bool starts_with(const std::vector<std::string>& words, std::initializer_list<const char*> prefix) {
  // The size check keeps words[i++] within bounds, and a line shorter than the prefix does not
  // match.
  if (words.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (const char* p : prefix)
    if (words[i++] != p) return false;
  return true;
}

// Joins with single blanks; a start at or past the end gives an empty string.
std::string join_from(const std::vector<std::string>& words, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < words.size(); ++i) s += (s.empty() ? "" : " ") + words[i];
  return s;
}

}  // namespace

std::vector<BYTE> ConsoleMessageBytes(WORD type, const std::vector<BYTE>& body) {
  std::vector<BYTE> m;
  put_word(m, type);
  put_word(m, static_cast<WORD>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The text is cut before its length is written, so the length word agrees with the bytes that
// follow even for an overlong text.
std::vector<BYTE> StatusTextBody(WORD status, const std::string& text) {
  std::string t = text.substr(0, kMaxText);
  std::vector<BYTE> body;
  put_word(body, status);
  put_word(body, static_cast<WORD>(t.size()));
  body.insert(body.end(), t.begin(), t.end());
  return body;
}

// Builds the header with its own CRC over the first 10 bytes, then appends the data and a second
// CRC. The sequence lands in byte 1, which is where Handle looks when it matches an
// acknowledgement to the packet.
std::vector<BYTE> LinkPacket(BYTE kind, BYTE sequence, WORD total, WORD fragments, const BYTE* data, WORD n) {
  ConsolePacket h{kind, sequence, total, 0, fragments, n, 0};
  h.header_crc = ConsoleCrc16(&h, 10);
  std::vector<BYTE> p(reinterpret_cast<BYTE*>(&h), reinterpret_cast<BYTE*>(&h) + sizeof h);
  p.insert(p.end(), data, data + n);
  // Covers the header, the header's CRC and the data, so it has to be computed after all three are
  // in place.
  put_word(p, ConsoleCrc16(p.data(), p.size()));
  return p;
}

ConsoleBoardState::ConsoleBoardState() {
  board_state = {
      {"\tBVX Restart Code:", "0"},
      {"\tBattery Status:", "OK"},
      {"\tPower Source:", "AC"},
      {"\tPower Mode:", "Normal"},
      {"\tSystem Date:", "12/19/26"},
      {"\tSystem Time:", "05:30:00"},
      {"\tKrelle Hardware:", "Rev C"},
      {"\tKrelle OS Version:", "2.1"},
      {"\tKrelle BIOS Version:", "1.07"},
      {"\tServer OS:", "NT 3.51"},
      {"\t\tReset:", "SUPPORTED"},
      {"\t\tPowerControl:", "SUPPORTED"},
      {"\t\tSystem Management Interrupt:", "YES"},
      {"\t\tI2C support:", "YES"},
      {"\t\tLine Power Status:", "ON"},
      {"\t\tKeyboard Lock:", "OFF"},
      {"\t\tNon-maskable Interrupt:", "YES"},
      {"\t\t3.3 Volts:", "YES"},
      {"\t\tSecure Mode:", "OFF"},
      {"\t\tCabinet Door Open:", "NO"},
      {"\tOS Version:", "3.51"},
      {"\tBIOS Version:", "4.02"},
      {"\tAgent Version:", "1.0"},
      {"\tServer Name:", "SERVER1"},
  };
}

BoardConsole::BoardConsole(Send send, ConsoleBoardState state)
    : send_(std::move(send)), state_(std::move(state)) {
  // Started in the constructor's body, when the mutex, the queues and the state that Work uses at
  // once are already initialised.
  worker_ = std::thread([this] { Work(); });
}

BoardConsole::~BoardConsole() {
  {
    // Setting the flag under the lock keeps it from falling between the worker's test of stop_ and
    // its wait, where the wake-up would be lost. Packets still queued are dropped. The join means
    // the console must not be destroyed from inside its own Send function.
    std::lock_guard hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void BoardConsole::FromHost(const BYTE* payload, std::size_t length) {
  {
    std::lock_guard hold(mutex_);
    // The bytes are copied, so the caller's buffer is free again on return; they are parsed later
    // on the worker thread.
    inbox_.emplace_back(payload, payload + length);
  }
  wake_.notify_all();
}

void BoardConsole::Alert(WORD code, const std::string& text) { SendMessage(CONSOLE_MSG_ALERT, StatusTextBody(code, text)); }

void BoardConsole::SendMessage(WORD type, const std::vector<BYTE>& body) {
  {
    std::lock_guard hold(mutex_);
    // Goes straight into the packet queue, so the reply delay does not apply and no login is
    // needed. An attention handled before the packets leave discards them.
    QueueMessage(ConsoleMessageBytes(type, body));
  }
  wake_.notify_all();
}

void BoardConsole::SendRawPacket(const std::vector<BYTE>& bytes) {
  {
    std::lock_guard hold(mutex_);
    // Due at once and marked as no message, so it skips numbering, resends and the drop and
    // corrupt faults, and it survives an attention.
    timed_.push_back({plat::GetTickCount(), bytes, false});
  }
  wake_.notify_all();
}

void BoardConsole::Reset() {
  std::lock_guard hold(mutex_);
  std::vector<std::vector<BYTE>> none;
  // Attention does the clearing, and its silent branch returns before the prompt is queued. The
  // knob is borrowed and put back under one lock, so no other thread sees the temporary value.
  bool silent = faults_.silent;
  faults_.silent = true;  // a reset ends the session without prompting
  Attention(none);
  faults_.silent = silent;
}

namespace {

// Base 0 lets the prefix choose the radix: "16" and "0x10" are both 16, while "010" is 8.
bool integer_of(const std::string& text, long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtol(begin, &end, 0);
  return end != begin && *end == '\0' && errno == 0;
}

// Knobs share one numeric form: "on" is 1, "off" is 0, and a negative number is refused.
bool switch_of(const std::string& text, long& value) {
  if (text == "on") value = 1;
  else if (text == "off") value = 0;
  else return integer_of(text, value) && value >= 0;
  return true;
}

}  // namespace

std::string BoardConsole::Control(const std::vector<std::string>& words) {
  auto error = [](const std::string& why) { return "error " + why + "\n"; };
  if (words.empty()) return error("console command missing");
  const std::string& what = words[0];
  // Handled before the lock is taken, because Alert locks the same non-recursive mutex and would
  // deadlock under it.
  if (what == "alert" && words.size() >= 2) {
    long code;
    if (!integer_of(words[1], code) || code < 0 || code > 0xFFFF) return error("bad alert code");
    std::string text = join_from(words, 2);
    // A text gets a closing newline, but an alert without words stays empty rather than becoming a
    // blank line.
    Alert(static_cast<WORD>(code), text.empty() ? text : text + "\n");
    return "ok alert\n";
  }
  std::unique_lock hold(mutex_);
  if (what == "account" && words.size() == 3) {
    state_.user = words[1];
    state_.password = words[2];
    return "ok account\n";
  }
  if (what == "power" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    state_.server_powered = words[1] == "on";
    return "ok power " + words[1] + "\n";
  }
  if ((what == "temperature" || what == "voltage") && words.size() == 3) {
    long index;
    double value;
    std::size_t count = what == "temperature" ? state_.temperatures.size() : state_.voltages.size();
    // The index is 1-based and range-checked before it is used: "temperature 2 41.5" writes
    // temperatures[1].reading, while index 0 or 3 is an error. Nothing is written unless both
    // numbers parse.
    if (!integer_of(words[1], index) || index < 1 || static_cast<std::size_t>(index) > count || !number_of(words[2], value))
      return error("bad " + what);
    if (what == "temperature") state_.temperatures[index - 1].reading = value;
    else state_.voltages[index - 1].reading = value;
    return "ok " + what + "\n";
  }
  if (what == "faults" && words.size() == 2 && words[1] == "clear") {
    // Also forgets the forced command statuses, which no control command can set again; they come
    // in through SetFaults.
    faults_ = ConsoleFaults{};
    return "ok faults clear\n";
  }
  if (what == "fault" && words.size() == 3) {
    long v;
    // The value is parsed before the name is looked up, so a bad value is reported even for an
    // unknown fault.
    if (!switch_of(words[2], v)) return error("bad fault value");
    const std::string& name = words[1];
    ConsoleFaults& f = faults_;
    if (name == "drop") f.drop_packets = static_cast<int>(v);
    else if (name == "corrupt") f.corrupt_packets = static_cast<int>(v);
    else if (name == "duplicate") f.duplicate_packets = v != 0;
    else if (name == "ack-delay") f.ack_delay_ms = static_cast<DWORD>(v);
    else if (name == "withhold-acks") f.withhold_acks = v != 0;
    else if (name == "wrong-acks") f.wrong_acks = static_cast<int>(v);
    else if (name == "skip-sequence") f.skip_sequences = static_cast<int>(v);
    else if (name == "restart-sequence") f.restart_sequence = v != 0;
    else if (name == "kind0") f.unacknowledged_data = v != 0;
    else if (name == "busy") f.busy = v != 0;
    else if (name == "refuse-login") f.refuse_login = v != 0;
    else if (name == "silent") f.silent = v != 0;
    else if (name == "mute") f.mute = v != 0;
    else if (name == "reply-delay") f.reply_delay_ms = static_cast<DWORD>(v);
    else if (name == "fragment-size" && v >= 1) f.fragment_size = static_cast<DWORD>(v);
    else return error("unknown fault " + name);
    // Released before the wake-up so the worker can take the mutex at once and act on the new knob
    // instead of sleeping out its current wait.
    hold.unlock();
    wake_.notify_all();
    return "ok fault " + name + "\n";
  }
  return error("unknown console command " + what);
}

std::string BoardConsole::Show() const {
  std::lock_guard hold(mutex_);
  std::string s = std::string("console logged-in ") + (logged_in_ ? "yes" : "no") + "\n";
  // Counts the entries of the execution log, which holds login attempts and logouts as well as
  // commands.
  s += "console commands-run " + std::to_string(executed_.size()) + "\n";
  s += "console packets-queued " + std::to_string(packets_.size()) + "\n";
  s += std::string("console server-power ") + (state_.server_powered ? "on" : "off") + "\n";
  return s;
}

void BoardConsole::SetFaults(const ConsoleFaults& faults) {
  {
    std::lock_guard hold(mutex_);
    faults_ = faults;
  }
  wake_.notify_all();
}

ConsoleFaults BoardConsole::Faults() {
  std::lock_guard hold(mutex_);
  return faults_;
}

void BoardConsole::Update(const std::function<void(ConsoleBoardState&)>& change) {
  // The callback runs under the lock and must not call the console's locking methods, or it
  // deadlocks.
  std::lock_guard hold(mutex_);
  change(state_);
}

ConsoleBoardState BoardConsole::State() {
  std::lock_guard hold(mutex_);
  return state_;
}

std::vector<std::string> BoardConsole::Executed() {
  std::lock_guard hold(mutex_);
  return executed_;
}

bool BoardConsole::LoggedIn() {
  std::lock_guard hold(mutex_);
  return logged_in_;
}

// The caller holds the mutex. A packet waiting for its acknowledgement is still in packets_, so it
// counts as work.
bool BoardConsole::Idle() const { return inbox_.empty() && timed_.empty() && packets_.empty(); }

bool BoardConsole::WaitIdle(DWORD real_ms) {
  std::unique_lock hold(mutex_);
  // False means time ran out. An unacknowledged packet keeps the console busy for about 22000
  // clock ms (the first send, ten resends and a last wait, 2000 each), so a silent host can
  // outlast the limit.
  return idle_.wait_for(hold, std::chrono::milliseconds(real_ms), [&] { return Idle(); });
}

// ---------------------------------------------------------------------------------------------
// The worker: takes what the host sent, runs timers, sends outside the lock.

void BoardConsole::Work() {
  std::unique_lock hold(mutex_);
  while (!stop_) {
    std::vector<std::vector<BYTE>> out;
    // Input goes first: an acknowledgement that frees the head packet, or a command that queues a
    // reply, then takes effect in the Transmit call of this same pass. While mute is on, payloads
    // are still taken out but thrown away.
    while (!inbox_.empty()) {
      std::vector<BYTE> payload = std::move(inbox_.front());
      inbox_.pop_front();
      if (!faults_.mute) Handle(payload, out);
    }
    DWORD now = plat::GetTickCount();
    for (auto it = timed_.begin(); it != timed_.end();) {
      // The signed difference keeps working when the tick counter wraps: with now 0xFFFFFFF0 and
      // due 0x10 it is -32, so the entry is not due yet.
      if (static_cast<int32_t>(now - it->due) >= 0) {
        // QueueMessage only adds to packets_, so the iterator into timed_ stays valid.
        if (it->is_message) QueueMessage(it->bytes);
        else out.push_back(std::move(it->bytes));
        it = timed_.erase(it);
      } else {
        ++it;
      }
    }
    // Acknowledgements and raw packets that come up during mute are lost, but messages stay in
    // packets_ because Transmit is skipped, and they leave once mute is lifted.
    if (faults_.mute) out.clear();
    else Transmit(out);

    if (!out.empty()) {
      // Send may call back into the console, for instance with a host's immediate answer, which
      // would deadlock if the mutex were still held.
      hold.unlock();
      for (const auto& packet : out) send_(packet);
      hold.lock();
      // Input may have arrived while the lock was free, when nobody was waiting for the wake-up,
      // so the queues are looked at again before sleeping.
      continue;
    }
    if (Idle()) idle_.notify_all();
    // Sleep until something arrives or the next timer falls due.
    DWORD next = 1000;
    for (const Timed& t : timed_) next = std::min<DWORD>(next, std::max<int32_t>(0, static_cast<int32_t>(t.due - now)));
    // An outstanding packet sets an alarm for its resend: sent 1700 ms ago, it shortens the sleep
    // to 300 ms.
    if (head_sent_ && !packets_.empty() && packets_.front().wants_ack) {
      DWORD since = now - head_sent_at_;
      next = std::min<DWORD>(next, since >= kResendAfter ? 0 : kResendAfter - since);
    }
    // The lock is held from this test until the wait begins, so a new payload cannot slip in
    // unnoticed. The minimum of 1 avoids a zero-length wait.
    if (inbox_.empty()) wake_.wait_for(hold, plat::clock::real_duration(std::max<DWORD>(next, 1)));
  }
}

void BoardConsole::Handle(const std::vector<BYTE>& payload, std::vector<std::vector<BYTE>>& out) {
  if (payload.size() == 1 && payload[0] == kAttention) {
    Attention(out);
  } else if (payload.size() == kConsoleAckLength && payload[0] == CONSOLE_PACKET_ACK) {
    // Only an acknowledgement naming the outstanding packet's sequence counts. If packet 7 was
    // sent twice and acknowledged twice, the first removes it and the second no longer matches the
    // head, so packet 8 is not taken as delivered by mistake.
    if (head_sent_ && !packets_.empty() && packets_.front().wants_ack && packets_.front().bytes[1] == payload[1]) {
      packets_.pop_front();
      head_sent_ = false;
    }
  } else {
    HostPacket(payload, out);
  }
}

void BoardConsole::Attention(std::vector<std::vector<BYTE>>& out) {
  (void)out;
  // A new session: the host's sequence starts again, and what was queued for the old one goes.
  expected_known_ = false;
  // The board's own next_sequence_ is left alone, so its numbering runs on into the new session.
  logged_in_ = false;
  packets_.clear();
  head_sent_ = false;
  // Delayed replies belong to the old session and go; delayed acknowledgements and raw packets are
  // not messages and stay.
  timed_.erase(std::remove_if(timed_.begin(), timed_.end(), [](const Timed& t) { return t.is_message; }),
               timed_.end());
  // Comes after the clearing, so an unanswered attention still ends the session.
  if (faults_.silent) return;
  Reply(0, faults_.busy ? kBusy : kPrompt);
}

void BoardConsole::Acknowledge(BYTE sequence, std::vector<std::vector<BYTE>>& out) {
  // Tested first, so withheld acknowledgements do not use up the wrong_acks count.
  if (faults_.withhold_acks) return;
  if (faults_.wrong_acks > 0) {
    --faults_.wrong_acks;
    sequence = static_cast<BYTE>(sequence + 1);
  }
  std::vector<BYTE> ack = {CONSOLE_PACKET_ACK, sequence};
  if (faults_.ack_delay_ms) timed_.push_back({plat::GetTickCount() + faults_.ack_delay_ms, ack, false});
  else out.push_back(ack);
}

void BoardConsole::HostPacket(const std::vector<BYTE>& packet, std::vector<std::vector<BYTE>>& out) {
  // A packet refused here or by the next length test gets no acknowledgement, so the host sees it
  // as lost.
  if (!CheckPacket(packet.data(), packet.size()) || packet.size() < kConsolePacketOverhead) return;
  ConsolePacket h;
  std::memcpy(&h, packet.data(), sizeof h);
  // The claimed data length must fit between header and trailing CRC, because HostMessage reads
  // that many bytes. Messages from the host must come in a single packet.
  if (h.data_length + kConsolePacketOverhead > packet.size() || h.fragments != 1) return;
  if (h.kind == CONSOLE_PACKET_DATA_ACK) {
    // Acknowledged before the duplicate test: a resend suggests that the earlier acknowledgement
    // did not arrive, and without a new one the host would keep repeating.
    Acknowledge(h.sequence, out);
    // After packet 5, expected_ is 6: a second 5 is dropped, while a 9 is accepted and moves
    // expected_ to 10. The first packet after an attention is taken whatever its number. The casts
    // make 0 follow 255.
    if (expected_known_ && h.sequence != expected_) {
      if (h.sequence == static_cast<BYTE>(expected_ - 1)) return;  // a resend: acknowledged, not run again
    }
    expected_known_ = true;
    expected_ = static_cast<BYTE>(h.sequence + 1);
  } else if (h.kind != CONSOLE_PACKET_DATA) {
    return;
  }
  HostMessage(packet.data() + kConsolePacketHeader, h.data_length);
}

void BoardConsole::HostMessage(const BYTE* message, std::size_t length) {
  if (length < kConsoleMessageHeader) return;
  WORD type = word_at(message);
  // Trusts the smaller of the claimed and the received length: a body announced as 20 bytes with
  // 10 present is read as 10.
  WORD body_length = std::min<WORD>(word_at(message + 2), static_cast<WORD>(length - kConsoleMessageHeader));
  const BYTE* body = message + kConsoleMessageHeader;
  if (type == CONSOLE_MSG_LOGIN) {
    Login(body, body + body_length);
  } else if (type == CONSOLE_MSG_COMMAND) {
    Command(std::string(reinterpret_cast<const char*>(body), body_length));
  }
}

void BoardConsole::SetUserRecords(UserRecords records) {
  std::lock_guard hold(mutex_);
  user_records_ = std::move(records);
}

void BoardConsole::Login(const BYTE* body, const BYTE* end) {
  char user[1000], password[1000];
  bool read = UnpackFields(body, end, "s s", user, password) != nullptr;
  bool ok = false;
  // `read` is tested first because the buffers are uninitialised when unpacking failed. An empty
  // user name is refused here, before either password source is asked.
  if (read && !faults_.refuse_login && user[0] != '\0') {
    // Runs under the console's lock, so the callback must not call back into the console. A record
    // decides alone: if it exists and its password differs, the console account is not tried even
    // when that would match.
    std::optional<std::string> recorded = user_records_ ? user_records_(user) : std::nullopt;
    ok = recorded ? *recorded == password : state_.user == user && state_.password == password;
  }
  // A refused attempt also ends a session that was already open.
  logged_in_ = ok;
  executed_.push_back(ok ? "login accepted" : "login refused");
  ReplyMessage(ok ? CONSOLE_MSG_LOGIN_ACCEPTED : CONSOLE_MSG_LOGIN_REJECTED, {});
}

void BoardConsole::Reply(WORD status, const std::string& text) { ReplyMessage(CONSOLE_MSG_REPLY, StatusTextBody(status, text)); }

void BoardConsole::ReplyMessage(WORD type, const std::vector<BYTE>& body) {
  std::vector<BYTE> message = ConsoleMessageBytes(type, body);
  // A delayed reply is kept whole and is split and numbered only when it falls due, so sequence
  // numbers follow the order of queueing, not of answering.
  if (faults_.reply_delay_ms) timed_.push_back({plat::GetTickCount() + faults_.reply_delay_ms, message, true});
  else QueueMessage(message);
}

// Splits a message into packets (fragmented when longer than the fragment size) and queues them.
void BoardConsole::QueueMessage(const std::vector<BYTE>& message) {
  std::size_t chunk = std::clamp<std::size_t>(faults_.fragment_size, 1, 986);
  // Rounds up: 2000 bytes at 986 per packet give 3 fragments of 986, 986 and 28.
  WORD fragments = static_cast<WORD>(std::max<std::size_t>(1, (message.size() + chunk - 1) / chunk));
  bool wants_ack = !faults_.unacknowledged_data;
  for (WORD i = 0; i < fragments; ++i) {
    // Sequence faults are used up while packets are built, so resends repeat the same altered
    // number. With both set, the restart comes first and the skip then makes the packet number 1.
    if (faults_.restart_sequence) {
      faults_.restart_sequence = false;
      next_sequence_ = 0;
    }
    if (faults_.skip_sequences > 0) {
      --faults_.skip_sequences;
      ++next_sequence_;
    }
    std::size_t from = i * chunk;
    WORD n = static_cast<WORD>(std::min(chunk, message.size() - from));
    // Every fragment carries the length of the whole message and the fragment count, but its own
    // sequence number, which wraps from 255 to 0.
    packets_.push_back({LinkPacket(wants_ack ? CONSOLE_PACKET_DATA_ACK : CONSOLE_PACKET_DATA, next_sequence_++,
                                  static_cast<WORD>(message.size()), fragments, message.data() + from, n),
                        wants_ack});
  }
}

// Stop-and-wait: the head packet goes out, and again after kResendAfter without its
// acknowledgement; packets that want none go out one after another.
void BoardConsole::Transmit(std::vector<std::vector<BYTE>>& out) {
  while (!packets_.empty()) {
    Outgoing& head = packets_.front();
    DWORD now = plat::GetTickCount();
    if (head_sent_) {
      if (now - head_sent_at_ < kResendAfter) return;
      // Resends happen 2000 to 20000 ms after the first send; at 22000 the counter reaches 11 and
      // the packet is dropped, so a dead link cannot block the queue for good.
      if (++head_resends_ > kMaxResends) {  // given up
        packets_.pop_front();
        head_sent_ = false;
        continue;
      }
    } else {
      head_resends_ = 0;
    }
    head_sent_ = true;
    head_sent_at_ = now;
    // Corruption is applied to a copy, so the queued original stays intact for the resend.
    std::vector<BYTE> bytes = head.bytes;
    if (faults_.corrupt_packets > 0) {
      --faults_.corrupt_packets;
      bytes.back() ^= 0xFF;
    }
    if (faults_.drop_packets > 0) {
      // The packet still counts as sent, so the resend timer recovers it. One that wants no
      // acknowledgement is removed below and is lost for good.
      --faults_.drop_packets;
    } else {
      out.push_back(bytes);
      if (faults_.duplicate_packets) out.push_back(bytes);
    }
    // Stays at the head until Handle sees its acknowledgement or the resends run out.
    if (head.wants_ack) return;
    packets_.pop_front();
    head_sent_ = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

void BoardConsole::Command(const std::string& line) {
  std::vector<std::string> w = words_of(line);
  const std::string words = join_from(w, 0);  // runs of blanks count as one
  // Tested before the session check, so a logout is answered even when nobody is logged in.
  if (starts_with(w, {"logout"}) && w.size() == 1) {
    executed_.push_back(line);
    logged_in_ = false;
    ReplyMessage(CONSOLE_MSG_LOGOUT_REPLY, {});
    return;
  }
  if (!logged_in_) {
    Reply(kNoActiveSession, "No active session\n");
    return;
  }
  // Logged before the line is understood; the last branch takes it out again if no command
  // matches. A known command with bad arguments stays in the log.
  executed_.push_back(line);
  ConsoleBoardState& s = state_;
  std::vector<double> v;
  auto done = [&] { Reply(0, "OK\n"); };
  auto bad = [&] { Reply(kInvalidArgument, "Invalid argument\n"); };
  // Compares the start of the normalised line, so a prefix "get temperature" also catches "get
  // temperature alerts". It returns before the command runs, so the board state does not change.
  for (const auto& [prefix, status] : faults_.statuses)
    if (words.rfind(prefix, 0) == 0) return Reply(status, "Status forced\n");

  if (w.size() == 2 && (w[0] == "reset" || w[0] == "reboot") && w[1] == "server") {
    if (s.server_powered) done();
    else Reply(kServerNotRunning, "Server is not currently running\n");
  } else if (w.size() == 2 && (w[0] == "reset" || w[0] == "reboot") && w[1] == "bvx") {
    // Only answers: the session and the board state are left as they are.
    done();
  } else if (w.size() == 2 && w[0] == "update" && (w[1] == "bios" || w[1] == "application")) {
    done();
  } else if (w.size() == 2 && w[0] == "powerdown" && w[1] == "server") {
    if (!s.server_powered) return Reply(kServerPowerOff, "Server power is off\n");
    // The stored readings are not touched; RailReading reports 0 for the 12 V rails until power
    // returns.
    s.server_powered = false;
    done();
  } else if (w.size() == 2 && w[0] == "powerup" && w[1] == "server") {
    if (s.server_powered) return Reply(kServerPowerAlreadyOn, "Server Power is already on\n");
    s.server_powered = true;
    done();
  } else if (words == "get temperature") {
    std::string t = "Sensor\tCurrent\tPeak\n";
    for (auto& x : s.temperatures) t += x.name + format("\t%.1f\t%.1f\n", x.reading, x.peak);
    Reply(0, t);
  } else if (words == "get voltage") {
    std::string t = "Rail\tVolts\n";
    // Goes through RailReading rather than the stored reading, so a server that is off shows 0.00
    // on its 12 V rails.
    for (std::size_t i = 0; i < s.voltages.size(); ++i) t += s.voltages[i].name + format("\t%.2f\n", RailReading(s, i));
    Reply(0, t);
  } else if (words == "get temperature alerts") {
    std::string t = "Sensor\tLower\tUpper\tRate\n";
    for (auto& x : s.temperatures) t += x.name + format("\t%.1f\t%.1f\t%.1f\n", x.lower, x.upper, x.rate);
    Reply(0, t);
  } else if (words == "get temperature rising alert start") {
    std::string t = "Sensor\tStart\n";
    for (auto& x : s.temperatures) t += x.name + format("\t%.1f\n", x.rising_start);
    Reply(0, t);
  } else if (words == "get temperature bias") {
    std::string t = "Sensor\tBias\n";
    for (auto& x : s.temperatures) t += x.name + format("\t%.1f\n", x.bias);
    Reply(0, t);
  } else if (words == "get voltage alerts") {
    std::string t = "Rail\tLower\tUpper\n";
    for (auto& x : s.voltages) t += x.name + format("\t%.2f\t%.2f\n", x.lower, x.upper);
    Reply(0, t);
  } else if (words == "get state bvx") {
    std::string t = "BVX State\n";
    for (auto& [label, value] : s.board_state) t += label + " " + value + "\n";
    Reply(0, t);
  } else if (words == "get state server") {
    std::string t = "Server State\n";
    for (auto& l : s.server_state) t += l + "\n";
    Reply(0, t);
  } else if (starts_with(w, {"set", "temperature", "shutdown"})) {
    // All numbers are checked before the first is stored, so a rejected line leaves both sensors
    // unchanged. The setters below keep the same order.
    if (!numbers_of(w, 3, 2, v)) return bad();
    s.temperatures[0].shutdown = v[0], s.temperatures[1].shutdown = v[1];
    done();
  } else if (starts_with(w, {"set", "temperature", "upper", "alert"})) {
    if (!numbers_of(w, 4, 2, v)) return bad();
    s.temperatures[0].upper = v[0], s.temperatures[1].upper = v[1];
    done();
  } else if (starts_with(w, {"set", "temperature", "lower", "alert"})) {
    if (!numbers_of(w, 4, 2, v)) return bad();
    s.temperatures[0].lower = v[0], s.temperatures[1].lower = v[1];
    done();
  } else if (starts_with(w, {"set", "temperature", "rising", "alert"})) {
    if (!numbers_of(w, 4, 4, v)) return bad();
    // The numbers come in pairs per sensor: "2 35 3 40" gives the first sensor rate 2 and start
    // 35, the second rate 3 and start 40.
    s.temperatures[0].rate = v[0], s.temperatures[0].rising_start = v[1];
    s.temperatures[1].rate = v[2], s.temperatures[1].rising_start = v[3];
    done();
  } else if (starts_with(w, {"set", "temperature", "bias"})) {
    if (!numbers_of(w, 3, 2, v)) return bad();
    s.temperatures[0].bias = v[0], s.temperatures[1].bias = v[1];
    done();
  } else if (starts_with(w, {"set", "voltage", "upper", "alert"}) || starts_with(w, {"set", "voltage", "lower", "alert"})) {
    // All five rails must be given, in table order; a single limit cannot be changed alone.
    if (!numbers_of(w, 4, 5, v)) return bad();
    bool upper = w[2] == "upper";
    for (std::size_t i = 0; i < 5; ++i) (upper ? s.voltages[i].upper : s.voltages[i].lower) = v[i];
    done();
  } else if (starts_with(w, {"set", "autoanswer"})) {
    // Two arguments are required here, three for "set console" and six for "set pager". They are
    // stored as text without checking what they say.
    if (w.size() != 4) return bad();
    s.autoanswer = join_from(w, 2);
    done();
  } else if (starts_with(w, {"set", "console"})) {
    if (w.size() != 5) return bad();
    s.console = join_from(w, 2);
    done();
  } else if (starts_with(w, {"set", "pager"})) {
    if (w.size() != 8) return bad();
    s.pager = join_from(w, 2);
    done();
  } else {
    // Removes the entry made above, so the log holds only recognised commands.
    executed_.pop_back();
    Reply(kInvalidCommand, "Invalid command\n");
  }
}

}  // namespace boardsim
