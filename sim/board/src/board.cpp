/*
 * Simulates a management board: writes from the host are recorded, fed to a firmware model that
 * updates its state, and answered through an outgoing queue that waiting reads drain. A paired
 * request goes from write through firmware, answer and reply to queue and deliver, while a delayed
 * reply takes a detour through the timer thread. One mutex guards the shared state: the firmware
 * helpers expect it to be held, the knobs take it themselves, and console code is called after it
 * has been released. A reset or a finished update starts a period of silence, in which writes are
 * still recorded but the firmware does not see them.
 */
#include "boardsim/board.h"

#include <algorithm>
#include <cstring>

#include "KpxBuilders.h"
#include "plat/errors.h"

namespace boardsim {

namespace {

// At the limit the newest message is discarded and counted as lost; those already queued stay.
constexpr std::size_t kOutgoingLimit = 1000;  // messages the board keeps while nobody reads
constexpr std::size_t kReceivedLimit = 10000;  // the record keeps the latest

// The board's own pairing of requests and replies (what the firmware answers, and with what). It
// is kept apart from the driver library's table on purpose: the conformance tests hold each
// against the other, so the library is never tested against a copy of itself.
WORD reply_for(WORD request) {
  // A result of 0 means that the request has no reply.
  switch (request) {
    case KpxMsg::AddStatusItem:
    case KpxMsg::DeleteStatusItems:
      return KpxMsg::StatusItemReply;
    case KpxMsg::AgentAlert:
      return KpxMsg::AgentAlertReply;
    case KpxMsg::AddUser:
    case KpxMsg::DeleteUser:
      return KpxMsg::UserReply;
    case KpxMsg::Command:
    case KpxMsg::UpdateEnd:
      return KpxMsg::CommandReply;
    case KpxMsg::ReadTemperatures:
      return KpxMsg::TemperatureReadings;
    case KpxMsg::ReadVoltages:
      return KpxMsg::VoltageReadings;
    case KpxMsg::Login:
      return KpxMsg::LoginReply;
    case KpxMsg::ReadStatusItems:
      return KpxMsg::StatusItems;
    case KpxMsg::ReadTemperatureThresholds:
      return KpxMsg::TemperatureThresholds;
    case KpxMsg::ReadVoltageThresholds:
      return KpxMsg::VoltageThresholds;
    default:
      return 0;
  }
}

// A string travels as a length word followed by that many bytes, with no terminator. Reading it
// moves the cursor on to the next field, so fields must be taken in wire order.
std::string take_string(KpxPayloadCursor& cursor) {
  std::size_t n = cursor.GetWord();
  std::string text(n, '\0');
  cursor.GetBytes(text.data(), n);
  return text;
}

void put_string(KpxPayloadCursor& cursor, const std::string& text) {
  cursor.PutWord(static_cast<WORD>(text.size())).PutBytes(text.data(), text.size());
}

// Sets the used length from what the cursor has written. `start` is the offset at which the cursor
// began, because Count() covers only what came after it: an indication with 3 data bytes starts at
// 0 and counts 2 + 3, so its length is 5. status_items starts at 2 and fills in the first word
// separately.
KpxMessage finished(KpxMessage message, const KpxPayloadCursor& cursor, std::size_t start) {
  message.SetLength(static_cast<WORD>(start + cursor.Count()));
  return message;
}

}  // namespace

// One open handle of the device. It passes calls on to the board, adding its handle number to
// writes so that the record can tell writers apart; reads carry no number because the outgoing
// queue is shared by the whole device. Its lifetime is what the count of open handles measures,
// and it refers to the board, which must outlive it.
class Board::Session : public sim::DeviceSession {
 public:
  Session(Board& board, std::uint64_t handle) : board_(board), handle_(handle) { board_.handle_opened(true); }
  ~Session() override { board_.handle_opened(false); }
  void read(std::uint32_t max_bytes, sim::Reply reply) override { board_.read(max_bytes, std::move(reply)); }
  void write(std::span<const std::uint8_t> data, sim::Reply reply) override {
    board_.write(handle_, data, std::move(reply));
  }
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t, sim::Reply reply) override {
    board_.control(code, in, std::move(reply));
  }

 private:
  Board& board_;
  std::uint64_t handle_;
};

// The timer thread is started last, in the body, because it uses the mutex and the queues at once
// and these must already be constructed.
Board::Board() {
  // The driver library's default thresholds, as a board fresh from the factory holds them.
  temperature_thresholds_ = {TemperatureThresholds{15.0f, 40.0f, 50.0f, 6.0f, 40.0f},
                             TemperatureThresholds{15.0f, 40.0f, 50.0f, 6.0f, 40.0f}};
  // On the negative rails the limits are ordered by magnitude: low is -3 and high is -7, so high
  // is numerically the smaller. A plain low < value < high test does not fit them.
  voltage_thresholds_ = {VoltageThresholds{3.0f, 7.0f}, VoltageThresholds{-3.0f, -7.0f},
                         VoltageThresholds{10.0f, 14.0f}, VoltageThresholds{-10.0f, -14.0f}};
  timer_ = std::thread([this] { timer_loop(); });
}

// The order matters. The server goes first, so that sessions stop calling into the board. The flag
// is then set under the lock, so the timer thread cannot miss it between testing it and starting
// to wait, and the thread is joined before the members it uses are destroyed.
Board::~Board() {
  stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
}

// An earlier server is closed before the new one is made. Handle numbers carry on from the last
// one used, so records from before and after a second call do not share a number.
void Board::serve(const std::filesystem::path& root, std::string_view name) {
  stop();
  server_ = std::make_unique<sim::DeviceServer>(root, name, [this](DWORD, DWORD&) {
    std::uint64_t handle;
    {
      std::lock_guard lock(mutex_);
      handle = next_handle_++;
    }
    return std::make_unique<Session>(*this, handle);
  });
}

// Call this without the mutex held: a session that ends takes it in handle_opened.
void Board::stop() { server_.reset(); }

void Board::handle_opened(bool open) {
  std::lock_guard lock(mutex_);
  open ? ++handles_open_ : --handles_open_;
}

// ---- the device surface

void Board::read(std::uint32_t max_bytes, sim::Reply reply) {
  std::lock_guard lock(mutex_);
  // A fault armed while no read was waiting is spent here, before the queue is looked at, so
  // messages already queued stay for later reads.
  if (read_fault_) {
    DWORD error = *read_fault_;
    read_fault_.reset();
    reply.send(error);
    return;
  }
  // Without this, cancelled reads would pile up while the board has nothing to send, and would be
  // counted among the waiting reads in the snapshot.
  std::erase_if(reads_, [](const Read& r) { return !r.reply.live(); });  // cancelled ones
  reads_.push_back({max_bytes, std::move(reply)});
  deliver();
}

void Board::write(std::uint64_t handle, std::span<const std::uint8_t> data, sim::Reply reply) {
  // Too short for a header or longer than a whole message: the write fails and is counted, but it
  // is not put in the record.
  if (data.size() < kKpxHeaderSize || data.size() > kKpxMessageSize) {
    {
      std::lock_guard lock(mutex_);
      ++malformed_;
    }
    reply.send(plat::ERROR_INVALID_PARAMETER);
    return;
  }
  KpxMessage message = KpxMessage::FromBytes(data);
  // The console is copied here under the lock and called after it is released, because from_host
  // may answer through send_to_host, which takes the same non-recursive mutex. The shared pointer
  // also keeps the console alive if set_console replaces it meanwhile.
  std::shared_ptr<ConsoleFirmware> console;
  {
    std::lock_guard lock(mutex_);
    // The write must be exactly header plus used length: with a 4-byte header, a used length of 10
    // needs 14 bytes. A mismatch is only counted; the message is still recorded and acted on.
    if (data.size() != message.UsedLength() + kKpxHeaderSize) ++malformed_;
    // Dropping the oldest entry does not renumber the others, so after a trim the first sequence
    // number in the record is above 1.
    if (received_.size() >= kReceivedLimit) received_.erase(received_.begin());
    received_.push_back({next_sequence_++, handle, data.size(), message});
    // During silence the message goes no further than the record, yet the writer still gets
    // success below.
    if (!silent_now()) {
      if (message.GetId() == KpxMsg::ConsoleToBoard)
        console = console_;
      else
        firmware(message);
    }
  }
  // The timer thread and callers of wait_received share this condition variable, so all of them
  // are woken and each tests its own condition.
  changed_.notify_all();
  reply.send(plat::ERROR_SUCCESS);
  if (console) console->from_host(message.Wire().subspan(kKpxHeaderSize), *this);
}

void Board::control(std::uint32_t code, std::span<const std::uint8_t>, sim::Reply reply) {
  if (code != ctl_reset) {
    reply.send(plat::ERROR_INVALID_FUNCTION);
    return;
  }
  std::shared_ptr<ConsoleFirmware> console;
  {
    std::lock_guard lock(mutex_);
    // A reset drops unsent and delayed messages and leaves any update. Waiting reads stay pending,
    // and users, status items, thresholds and the received record are kept. Clearing the delayed
    // replies keeps answers to requests from before the reset from appearing after the silence.
    ++resets_;
    silent_until_ = Clock::now() + reset_silence_;
    scheduled_.clear();
    outgoing_.clear();
    update_ = UpdateState::idle;
    console = console_;
  }
  reply.send(plat::ERROR_SUCCESS);
  if (console) console->reset();
}

void Board::queue(const KpxMessage& message) {
  if (outgoing_.size() >= kOutgoingLimit) {
    ++lost_;
    return;
  }
  outgoing_.push_back(message);
  deliver();
}

// Hands queued messages to the reads that wait, oldest first; one read takes one message.
void Board::deliver() {
  // The message leaves the queue only when the send succeeds. If the read was cancelled in the
  // meantime, that read is discarded and the same message is tried on the next one, so a cancelled
  // read costs no message.
  while (!outgoing_.empty() && !reads_.empty()) {
    Read next = std::move(reads_.front());
    reads_.pop_front();
    std::span<const BYTE> wire = outgoing_.front().Wire();
    DWORD status = plat::ERROR_SUCCESS;
    // A read that is too small gets the first part with ERROR_MORE_DATA, and the message is then
    // removed whole: a 4-byte read of a 14-byte message takes 4 bytes, and the other 10 are not
    // offered again.
    if (next.max_bytes < wire.size()) {
      status = plat::ERROR_MORE_DATA;
      wire = wire.first(next.max_bytes);
    }
    if (next.reply.send(status, wire)) outgoing_.pop_front();
  }
}

bool Board::silent_now() const { return Clock::now() < silent_until_; }

void Board::send_to_host(std::span<const std::uint8_t> packet) {
  KpxMessage message(KpxMsg::ConsoleFromBoard);
  std::size_t n = std::min(packet.size(), kKpxPayloadSize);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(message.Payload(0), packet.data(), n);
  message.SetLength(static_cast<WORD>(n));
  std::lock_guard lock(mutex_);
  queue(message);
}

// ---- the firmware

void Board::firmware(const KpxMessage& message) {
  // Takes in the payload first and chooses the reply afterwards. Lists are stored entry by entry,
  // so when a message breaks off midway the entries before the break remain in force.
  try {
    KpxPayloadCursor in(message, 0);
    switch (message.GetId()) {
      case KpxMsg::AddStatusItem:
        for (int n = in.GetWord(); n > 0; --n) {
          WORD id = in.GetWord();
          StatusItem item;
          item.kind = in.GetWord();
          item.name = take_string(in);
          static constexpr std::size_t sizes[4] = {1, 2, 4, 4};
          // Kinds 0 to 3 have fixed sizes of 1, 2, 4 and 4 bytes; kind 4 carries its own length
          // word, which is read here. A higher kind has no known size, so the rest of the list
          // cannot be located and the exception ends the parse before this item is stored.
          std::size_t size = item.kind < 4 ? sizes[item.kind] : item.kind == 4 ? in.GetWord() : 0;
          if (item.kind > 4) throw MemoryException(nullptr, 0, nullptr);
          item.value.resize(size);
          in.GetBytes(item.value.data(), size);
          items_[id] = std::move(item);
        }
        break;
      case KpxMsg::DeleteStatusItems:
        for (int n = in.GetWord(); n > 0; --n) items_.erase(in.GetWord());
        break;
      case KpxMsg::AddUser: {
        std::string name = take_string(in);
        User user;
        user.description = take_string(in);
        user.password = take_string(in);
        // Stored only after all three strings have been read, so a message cut short leaves an
        // existing user as it was. A known name is overwritten.
        users_[name] = std::move(user);
        break;
      }
      case KpxMsg::DeleteUser:
        users_.erase(take_string(in));
        break;
      case KpxMsg::AgentAlert: {
        Alert alert;
        alert.code = in.GetWord();
        alert.data.resize(in.GetWord());
        in.GetBytes(alert.data.data(), alert.data.size());
        alerts_.push_back(std::move(alert));
        break;
      }
      case KpxMsg::SetTemperatureThresholds:
        for (int n = in.GetWord(); n > 0; --n) {
          std::string name = take_string(in);
          TemperatureThresholds t;
          t.low = in.GetFloat();
          t.high = in.GetFloat();
          t.panic = in.GetFloat();
          t.rising = in.GetFloat();
          t.start = in.GetFloat();
          // The values are read before the name is compared, so an entry for an unknown sensor is
          // ignored while the cursor still reaches the next entry.
          for (int s = 0; s < 2; ++s)
            if (name == kSensorNames[s]) temperature_thresholds_[s] = t;
        }
        break;
      case KpxMsg::SetVoltageThresholds:
        for (int n = in.GetWord(); n > 0; --n) {
          std::string name = take_string(in);
          VoltageThresholds v;
          v.low = in.GetFloat();
          v.high = in.GetFloat();
          for (int r = 0; r < 4; ++r)
            if (name == kRailNames[r]) voltage_thresholds_[r] = v;
        }
        break;
      case KpxMsg::HostInformation: {
        // The fixed part must be passed in full to reach the strings: 4 + 2 + 2 + 2 + 4 + 2 + 22
        // bytes put the first one at offset 38.
        in.Skip(4);
        in.GetWord();  // 3
        host_.hard_reset = in.GetWord();
        host_.power_switch = in.GetWord();
        in.Skip(4);
        host_.line_power_ok = in.GetWord();
        in.Skip(22);
        host_.os = take_string(in);
        host_.bios = take_string(in);
        host_.version = take_string(in);
        host_.computer = take_string(in);
        break;
      }
      case KpxMsg::Date:
        host_.weekday = in.GetByte();
        host_.month = in.GetByte();
        host_.day = in.GetByte();
        host_.year = in.GetWord();
        break;
      case KpxMsg::TimeAndZone: {
        host_.hour = in.GetByte();
        host_.minute = in.GetByte();
        host_.second = in.GetByte();
        host_.bias = in.GetDword();
        host_.daylight_bias = in.GetWord();
        // Two abbreviations of exactly three characters, without length or terminator: "ESTEDT"
        // becomes "EST" and "EDT".
        char names[6];
        in.GetBytes(names, sizeof names);
        host_.standard_abbreviation.assign(names, 3);
        host_.daylight_abbreviation.assign(names + 3, 3);
        break;
      }
      case KpxMsg::HostState:
        host_.host_state = in.GetWord();
        break;
      case KpxMsg::TextReply: {
        host_.text_id = in.GetWord();
        std::size_t n = in.GetWord();
        host_.text.assign(n, '\0');
        in.GetBytes(host_.text.data(), n);
        break;
      }
      default:
        break;
    }
  } catch (const MemoryException&) {
    ++malformed_;  // recorded as received; what could be read was taken
  }
  // This point is also reached after a failed parse, so a paired request with a broken payload
  // still gets its usual reply.
  WORD id = message.GetId();
  bool in_update = update_ != UpdateState::idle;
  // UpdateEnd and ReadVoltages belong to the update only while one is under way; at other times
  // they are ordinary paired requests. The other ids always go to update_message, which ignores
  // those that do not fit its state.
  bool update_part = id == KpxMsg::BeginUpdate || id == KpxMsg::VerifyAck || id == KpxMsg::VerifyRefusal ||
                     id == KpxMsg::UpdateAbort || id == KpxMsg::UpdateBlock ||
                     (in_update && (id == KpxMsg::UpdateEnd || id == KpxMsg::ReadVoltages));
  if (update_part)
    update_message(message);
  else
    answer(message);
}

void Board::answer(const KpxMessage& request) {
  WORD id = reply_for(request.GetId());
  if (id == 0) return;  // unpaired: recorded, never answered
  switch (id) {
    case KpxMsg::TemperatureReadings:
      return reply(temperature_readings());
    case KpxMsg::VoltageReadings:
      return reply(voltage_readings());
    case KpxMsg::StatusItems:
      return reply(status_items());
    case KpxMsg::TemperatureThresholds:
      return reply(temperature_list());
    case KpxMsg::VoltageThresholds:
      return reply(voltage_list());
    case KpxMsg::LoginReply:
      return reply(KpxMessage(id));
    case KpxMsg::CommandReply: {
      KpxMessage m(id);  // status 0, empty text
      m.SetLength(4);
      return reply(m);
    }
    default: {
      KpxMessage m(id);  // 57, 5, 61: status 0
      m.SetLength(2);
      return reply(m);
    }
  }
}

void Board::reply(KpxMessage message) {
  WORD id = message.GetId();
  // Drops are decided before delays, so a dropped reply is never scheduled. A count of 2 swallows
  // two replies and lets the third through; a negative count is not decremented and so does not
  // run out.
  if (auto drop = drops_.find(id); drop != drops_.end() && drop->second != 0) {
    if (drop->second > 0) --drop->second;
    return;
  }
  auto delay = delays_.find(id);
  if (delay == delays_.end() || delay->second.count() <= 0) {
    queue(message);
    return;
  }
  scheduled_.push_back({Clock::now() + delay->second, message});
  // The timer may be asleep until a later due time: if it waits for a reply due in 500 ms and this
  // one is due in 100 ms, it has to wake and choose again.
  changed_.notify_all();
}

// Holds the mutex except while waiting. After each wait it starts over instead of acting on its
// earlier choice, because a reset may have cleared the list or a more urgent reply may have joined
// it.
void Board::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (scheduled_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = std::min_element(scheduled_.begin(), scheduled_.end(),
                                 [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    if (Clock::now() < next->due) {
      changed_.wait_until(lock, next->due);
      continue;
    }
    KpxMessage message = next->message;
    scheduled_.erase(next);
    // A reply that falls due during silence is discarded, not postponed.
    if (!silent_now()) queue(message);
  }
}

KpxMessage Board::temperature_readings() const {
  KpxMessage m(KpxMsg::TemperatureReadings);
  KpxPayloadCursor out(m, 0);
  out.PutWord(2);
  for (int s = 0; s < 2; ++s) {
    put_string(out, kSensorNames[s]);
    out.PutFloat(temperatures_[s]).PutFloat(temperature_thresholds_[s].high);
  }
  return finished(m, out, 0);
}

KpxMessage Board::voltage_readings() const {
  KpxMessage m(KpxMsg::VoltageReadings);
  KpxPayloadCursor out(m, 0);
  out.PutWord(4);
  for (int r = 0; r < 4; ++r) {
    put_string(out, kRailNames[r]);
    out.PutFloat(voltages_[r]);
  }
  return finished(m, out, 0);
}

// Lists items in ascending id order and stops at the first that does not fit, even if a smaller
// one follows. Here each value has a length word whatever its kind, unlike in AddStatusItem, where
// only kind 4 has one.
KpxMessage Board::status_items() const {
  KpxMessage m(KpxMsg::StatusItems);
  KpxPayloadCursor out(m, 2);
  WORD count = 0;
  for (const auto& [id, item] : items_) {
    // Id, kind, name length, name, value length, value: a 4-byte name with a 2-byte value needs 2
    // + 2 + 2 + 4 + 2 + 2 = 14 bytes.
    std::size_t need = 2 + 2 + 2 + item.name.size() + 2 + item.value.size();
    if (need > kKpxPayloadSize - out.Offset()) break;  // what fits in one reply
    out.PutWord(id).PutWord(item.kind);
    put_string(out, item.name);
    out.PutWord(static_cast<WORD>(item.value.size())).PutBytes(item.value.data(), item.value.size());
    ++count;
  }
  m.SetWord(0, count);
  return finished(m, out, 2);
}

KpxMessage Board::temperature_list() const {
  KpxMessage m = KpxMakeList(KpxMsg::TemperatureThresholds);
  for (int s = 0; s < 2; ++s) {
    const TemperatureThresholds& t = temperature_thresholds_[s];
    KpxAppendTemperatureThreshold(m, kSensorNames[s], t.low, t.high, t.panic, t.rising, t.start);
  }
  return m;
}

KpxMessage Board::voltage_list() const {
  KpxMessage m = KpxMakeList(KpxMsg::VoltageThresholds);
  for (int r = 0; r < 4; ++r) KpxAppendVoltageThreshold(m, kRailNames[r], voltage_thresholds_[r].low, voltage_thresholds_[r].high);
  return m;
}

// ---- the update exchange: 10 or the board's own command, 65, 66 or 67, 128/129 (again after
// the session's 25 and after each NAK), blocks 131 answered 132 / 133 / 138, and the host's 138.

void Board::start_update(int which, WORD block_size) {
  // Any other `which` is ignored without a sign to the caller. An update already under way is
  // replaced and not counted as aborted. The block size applies to this update alone; the default
  // stays as it was.
  std::lock_guard lock(mutex_);
  if (which != 0 && which != 1) return;
  update_which_ = which;
  update_block_size_ = block_size;
  update_ = UpdateState::verifying;
  queue(KpxMessage(KpxMsg::VerifyUpdate));
}

// Also used for retries: it puts the state back to requested, from where the host's block 0 starts
// the image afresh.
void Board::ask_for_image() {
  KpxMessage request(update_which_ == 0 ? KpxMsg::UpdateBios : KpxMsg::UpdateApplication);
  request.SetWord(0, update_block_size_);
  request.SetLength(2);
  update_ = UpdateState::requested;
  queue(request);
}

void Board::update_message(const KpxMessage& message) {
  switch (message.GetId()) {
    case KpxMsg::BeginUpdate: {
      // A missing word becomes 0xFFFF, so the range test below rejects it together with unknown
      // values.
      WORD which = message.UsedLength() >= 2 ? message.GetWord(0) : 0xFFFF;
      if (which > 1) return;
      update_which_ = which;
      // Copied at the start, so a later set_block_size does not change an update that is already
      // running.
      update_block_size_ = block_size_;
      update_ = UpdateState::verifying;
      queue(KpxMessage(KpxMsg::VerifyUpdate));
      return;
    }
    case KpxMsg::VerifyAck:
      if (update_ == UpdateState::verifying) ask_for_image();
      return;
    case KpxMsg::VerifyRefusal:
      if (update_ == UpdateState::verifying) {
        update_ = UpdateState::idle;
        ++updates_aborted_;
      }
      return;
    case KpxMsg::ReadVoltages:  // the session has started: it serves a request that follows its 25
      if (update_ == UpdateState::requested)
        ask_for_image();
      else
        answer(message);
      return;
    case KpxMsg::UpdateAbort:
      if (update_ != UpdateState::idle) {
        update_ = UpdateState::idle;
        ++updates_aborted_;
      }
      return;
    case KpxMsg::UpdateBlock: {
      if (update_ != UpdateState::requested && update_ != UpdateState::downloading) return;
      if (message.UsedLength() < 2) {
        ++malformed_;
        return;
      }
      WORD counter = message.GetWord(0);
      // Block 0 begins a new image. After a NAK the host sends from the start again, and without
      // this the second attempt would be appended to the first.
      if (counter == 0) {
        image_.clear();
        next_counter_ = 0;
      }
      // A gap or repeat is counted, but the block is still appended and the expected counter
      // follows it: after 0, 1, 3 the next expected is 4.
      if (counter != next_counter_) ++malformed_;
      next_counter_ = static_cast<WORD>(counter + 1);
      // The first two bytes are the counter, so a used length of 514 carries 512 bytes of image.
      std::size_t n = message.UsedLength() - 2;
      if (n) image_.insert(image_.end(), message.Payload(2), message.Payload(2) + n);
      update_ = UpdateState::downloading;
      // If both faults are armed for the same block, the NAK wins and the early end stays armed
      // for the retry. The NAK is queued before the new request, so the host reads them in that
      // order.
      if (nak_ && nak_->first == counter) {
        KpxMessage nak(KpxMsg::UpdateBlockNak);
        nak.SetWord(0, nak_->second);
        nak.SetLength(2);
        nak_.reset();
        ++naks_sent_;
        queue(nak);
        ask_for_image();  // and try again
      } else if (end_at_ && *end_at_ == counter) {
        end_at_.reset();
        queue(KpxMessage(KpxMsg::UpdateEnd));
        // The ending block was appended above, so it is part of the stored image. A later update
        // of the same kind replaces this entry.
        images_[update_which_] = image_;
        ++updates_completed_;
        update_ = UpdateState::idle;
      } else {
        queue(KpxMessage(KpxMsg::UpdateBlockAck));
      }
      return;
    }
    case KpxMsg::UpdateEnd:
      // Only an end that follows at least one block completes the update, and it gets no reply.
      // Before that it is answered like a command and the state does not change.
      if (update_ == UpdateState::downloading) {
        images_[update_which_] = image_;
        ++updates_completed_;
        update_ = UpdateState::idle;
        silent_until_ = Clock::now() + update_silence_;  // the board restarts with its new firmware
      } else {
        answer(message);
      }
      return;
    default:
      return;
  }
}

// ---- knobs

void Board::send(const KpxMessage& message) {
  // Callers such as indicate and text_request build their message without the lock and leave the
  // locking to this method; calling it with the mutex held would deadlock.
  std::lock_guard lock(mutex_);
  queue(message);
}

void Board::indicate(WORD reason, std::span<const std::uint8_t> data) {
  KpxMessage m(KpxMsg::Indication);
  KpxPayloadCursor out(m, 0);
  // Two bytes of the payload are taken by the reason; data beyond the remainder is cut off.
  out.PutWord(reason).PutBytes(data.data(), std::min(data.size(), kKpxPayloadSize - 2));
  send(finished(m, out, 0));
}

void Board::reboot_request() { send(KpxMessage(KpxMsg::RebootRequest)); }

void Board::text_request(WORD string_id) {
  KpxMessage m(KpxMsg::TextRequest);
  m.SetWord(0, string_id);
  m.SetLength(2);
  send(m);
}

void Board::setup_request() { send(KpxMessage(KpxMsg::ReinitializeRequest)); }

void Board::set_temperature(int sensor, float degrees) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for a bad index, and a negative one converts to a huge unsigned
  // value and fails the same way. The other sensor and rail setters do likewise.
  temperatures_.at(sensor) = degrees;
}

void Board::set_voltage(int rail, float volts) {
  std::lock_guard lock(mutex_);
  voltages_.at(rail) = volts;
}

void Board::set_temperature_thresholds(int sensor, TemperatureThresholds thresholds) {
  std::lock_guard lock(mutex_);
  temperature_thresholds_.at(sensor) = thresholds;
}

void Board::set_voltage_thresholds(int rail, VoltageThresholds thresholds) {
  std::lock_guard lock(mutex_);
  voltage_thresholds_.at(rail) = thresholds;
}

void Board::delay_replies(WORD reply_id, Milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Applies to replies made from now on; those already scheduled keep their due time.
  delays_[reply_id] = delay;
}

void Board::drop_replies(WORD reply_id, int count) {
  std::lock_guard lock(mutex_);
  drops_[reply_id] = count;
}

void Board::silence(Milliseconds span) {
  std::lock_guard lock(mutex_);
  // Replaces the current end of silence instead of extending it, so a shorter span cuts a longer
  // one short and 0 ends it.
  silent_until_ = Clock::now() + span;
}

void Board::set_reset_silence(Milliseconds span) {
  std::lock_guard lock(mutex_);
  reset_silence_ = span;
}

void Board::set_update_silence(Milliseconds span) {
  std::lock_guard lock(mutex_);
  update_silence_ = span;
}

void Board::set_block_size(WORD block_size) {
  std::lock_guard lock(mutex_);
  block_size_ = block_size;
}

void Board::nak_block(WORD counter, WORD reason) {
  std::lock_guard lock(mutex_);
  // One NAK can be armed at a time, and a second call replaces the first. It stays armed until its
  // block arrives, even across a reset or into another update.
  nak_ = std::make_pair(counter, reason);
}

void Board::end_at_block(WORD counter) {
  std::lock_guard lock(mutex_);
  end_at_ = counter;
}

void Board::fail_next_read(DWORD error) {
  std::lock_guard lock(mutex_);
  read_fault_ = error;
  // Reads that are already waiting are failed at once. A cancelled one does not use up the fault,
  // so the loop goes on to the next; if none takes it, the fault stays armed for the next call of
  // read.
  while (!reads_.empty() && read_fault_) {
    Read next = std::move(reads_.front());
    reads_.pop_front();
    if (next.reply.send(error)) read_fault_.reset();
  }
}

void Board::set_console(std::unique_ptr<ConsoleFirmware> console) {
  // Before the lock: the console's lookup takes it.
  if (console) {
    // The lookup captures the board and takes its mutex on each call, so it must not be used after
    // the board is gone.
    console->set_user_records([this](const std::string& user) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      auto it = users_.find(user);
      if (it == users_.end()) return std::nullopt;
      return it->second.password;
    });
  }
  std::lock_guard lock(mutex_);
  // A null pointer removes the console. Calls already running on the previous one hold their own
  // reference to it.
  console_ = std::move(console);
}

std::string Board::console_command(const std::vector<std::string>& words) {
  std::shared_ptr<ConsoleFirmware> console;
  {
    std::lock_guard lock(mutex_);
    console = console_;
  }
  return console ? console->control(words) : "error no console firmware\n";
}

std::string Board::console_show() const {
  std::shared_ptr<ConsoleFirmware> console;
  {
    std::lock_guard lock(mutex_);
    console = console_;
  }
  return console ? console->show() : "";
}

Board::Snapshot Board::snapshot() const {
  std::lock_guard lock(mutex_);
  // The values are matched to the fields of Snapshot by position, so this order must follow the
  // declaration. Neighbours of one type, such as the counts of resets, malformed writes and lost
  // messages, would be swapped without a compile error.
  Snapshot s{temperatures_,
             voltages_,
             temperature_thresholds_,
             voltage_thresholds_,
             users_,
             items_,
             alerts_,
             host_,
             update_,
             update_which_,
             images_,
             updates_completed_,
             updates_aborted_,
             naks_sent_,
             resets_,
             malformed_,
             lost_,
             reads_.size(),
             outgoing_.size(),
             scheduled_.size(),
             handles_open_,
             silent_now()};
  return s;
}

std::vector<Received> Board::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void Board::forget_received() {
  std::lock_guard lock(mutex_);
  // Sequence numbers are not restarted, so the next message continues the old count.
  received_.clear();
}

bool Board::wait_received(const std::function<bool(const std::vector<Received>&)>& done, Milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The test runs before the first wait, so messages already recorded count. `done` is called with
  // the mutex held and must not call back into the board. On timeout the result is that of one
  // last test.
  return changed_.wait_for(lock, limit, [&] { return done(received_); });
}

}  // namespace boardsim
