/*
 * Simulates the device's state and answers the reads and controls that sessions pass in. Changes
 * to readings, thresholds, mask, fan or door go through evaluate(), which compares them and lets
 * flip() record what changed in pending_ and asserted_; deliver() then sends those bits to a
 * waiting read. post() sets the bits directly and skips the comparison. Controls are logged, then
 * failed, parked or answered by answer_control(). Sessions and the test knobs share all this state
 * under mutex_, which the private helpers expect to be held already.
 */
#include "k20sim/k20_device.h"

#include <cstring>

#include "plat/errors.h"

namespace k20sim {

namespace {

// Mask bit of each sensor, in record word order (T1, T2, +5, +12, -12, Slot 1, Slot 2).
constexpr int kSensorBits[sensor_count] = {5, 4, 1, 0, 3, 2, 6};
// Lowest bit of each threshold kind's byte in the event masks.
constexpr int kKindShift[kind_count] = {24, 8, 16, 0};

// A machine at rest: readings well inside every threshold.
constexpr SensorWords kValues = {3500, 3300, 500, 1200, -1200, 280, 280, 0};
// In hundredths, signed. For -12 V the "upper" limits are therefore the ones nearer zero: -1080
// lies above the resting -1200, and -1320 below it.
constexpr SensorWords kThresholds[kind_count] = {
    {9000, 9000, 550, 1320, -1080, 330, 330, 0},  // upper fatal
    {7500, 7500, 525, 1260, -1140, 310, 310, 0},  // upper warning
    {500, 500, 450, 1080, -1320, 230, 230, 0},    // lower fatal
    {1000, 1000, 475, 1140, -1260, 250, 250, 0},  // lower warning
};

std::uint32_t state_word(bool fan_running, bool door_open) {
  if (fan_running) return door_open ? 144 : 191;
  return door_open ? 0 : 62;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The caller must have checked that at least four bytes are there.
std::uint32_t word_of(const std::vector<std::uint8_t>& in) {
  std::uint32_t value = 0;
  std::memcpy(&value, in.data(), sizeof value);
  return value;
}

}  // namespace

int sensor_bit(Sensor sensor) { return kSensorBits[sensor]; }
// Upper fatal for thermal1 is 24 + 5 = 29. Sensor bits run from 0 to 6, so bit 7 of each byte
// stays free; fan (7) and door (15) use two of these.
int condition_bit(Kind kind, Sensor sensor) { return kKindShift[kind] + kSensorBits[sensor]; }

// Passes one handle's requests to the device. It holds a plain reference, so the device has to
// outlive its sessions.
class K20Device::Session : public sim::DeviceSession {
 public:
  explicit Session(K20Device& device) : device_(device), cursor_(std::make_shared<std::size_t>(0)) {}
  void read(std::uint32_t max_bytes, sim::Reply reply) override { device_.read(max_bytes, reply); }
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
               sim::Reply reply) override {
    device_.control(cursor_, code, in, out_size, reply);
  }

 private:
  K20Device& device_;
  Cursor cursor_;  // each open reads the BIOS log from its start
};

K20Device::K20Device() : values_(kValues) {
  for (int k = 0; k < kind_count; ++k) thresholds_[k] = kThresholds[k];
  values_[7] = state_word(fan_running_, door_open_);
  evaluate();
  pending_ = 0;  // conditions present at power-on are not news
}

K20Device::~K20Device() { stop(); }

void K20Device::serve(const std::filesystem::path& root, std::string_view name) {
  // The new server is built before the assignment would drop the old one, so without this both
  // would exist at once under the same name.
  stop();
  server_ = std::make_unique<sim::DeviceServer>(root, name, [this](DWORD, DWORD&) {
    return std::make_unique<Session>(*this);
  });
}

void K20Device::stop() { server_.reset(); }

void K20Device::set_reading(Sensor sensor, std::int32_t hundredths) {
  std::lock_guard lock(mutex_);
  values_[sensor] = hundredths;
  evaluate();
}

void K20Device::set_threshold(Kind kind, Sensor sensor, std::int32_t hundredths) {
  std::lock_guard lock(mutex_);
  thresholds_[kind][sensor] = hundredths;
  evaluate();
}

void K20Device::set_enable_mask(std::uint32_t mask) {
  std::lock_guard lock(mutex_);
  enable_mask_ = mask;
  evaluate();
}

void K20Device::set_fan_running(bool running) {
  std::lock_guard lock(mutex_);
  fan_running_ = running;
  values_[7] = state_word(fan_running_, door_open_);
  evaluate();
}

void K20Device::set_door_open(bool open) {
  std::lock_guard lock(mutex_);
  door_open_ = open;
  values_[7] = state_word(fan_running_, door_open_);
  evaluate();
}

// Skips evaluate(), so a forced word sends no record by itself. It lasts until the next fan or
// door change computes word 7 again.
void K20Device::set_state_word(std::uint32_t word) {
  std::lock_guard lock(mutex_);
  values_[7] = static_cast<std::int32_t>(word);
}

void K20Device::set_watchdog(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  watchdog_ = value;
}

void K20Device::set_revision(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  revision_ = value;
}

void K20Device::raise(int bit) { post(1u << (bit & 31), 1u << (bit & 31)); }
void K20Device::clear(int bit) { post(1u << (bit & 31), 0); }

void K20Device::post(std::uint32_t pending, std::uint32_t asserted) {
  std::lock_guard lock(mutex_);
  // Only bits named in `pending` change. With 0x20000020 and 0x20000000, bit 29 becomes asserted
  // and bit 5 cleared. Unlike flip(), this marks the bits pending even if their state stays the
  // same. The next evaluate() puts sensor, fan and door bits back to what the readings say; bits
  // such as 23, which it doesn't compute, keep the posted state.
  asserted_ = (asserted_ & ~pending) | (asserted & pending);
  pending_ |= pending;
  deliver();
}

void K20Device::add_log_entry(const std::array<std::uint8_t, log_entry_size>& entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(entry);
}

void K20Device::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void K20Device::fail_next_read(DWORD error) {
  std::lock_guard lock(mutex_);
  read_fault_ = error;
  // A read that can't take the answer doesn't use up the fault, so the next one is tried. If none
  // takes it, the fault stays set for read() to find.
  while (!waiting_reads_.empty() && read_fault_) {
    sim::Reply reply = waiting_reads_.front();
    waiting_reads_.pop_front();
    if (reply.send(error)) read_fault_.reset();
  }
}

void K20Device::short_next_read(std::uint32_t bytes) {
  std::lock_guard lock(mutex_);
  short_read_ = bytes;
}

void K20Device::fail_next_control(std::uint32_t code, DWORD error) {
  std::lock_guard lock(mutex_);
  control_faults_[code] = error;
}

void K20Device::short_next_control(std::uint32_t code, std::uint32_t bytes) {
  std::lock_guard lock(mutex_);
  short_controls_[code] = bytes;
}

void K20Device::hold_control(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  held_.hold(code);
}

void K20Device::release_control(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  held_.release(code);
}

K20Device::Snapshot K20Device::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{values_,       thresholds_, enable_mask_,         watchdog_,    device_word_,
                  revision_,     pending_,    asserted_,            fan_running_, door_open_,
                  reads_served_, waiting_reads_.size(), held_.waiting(), log_.size()};
}

std::vector<ControlSeen> K20Device::controls_seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void K20Device::forget_controls() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

// Only a change of state becomes pending, so calling evaluate() again with the same readings
// reports nothing new. A condition that comes and goes between two reads is reported as pending
// but not asserted.
void K20Device::flip(int bit, bool asserted) {
  std::uint32_t mask = 1u << bit;
  if (((asserted_ & mask) != 0) == asserted) return;
  asserted_ ^= mask;
  pending_ |= mask;
}

// The hardware's own watch: every enabled sensor against its four thresholds, plus fan and door.
void K20Device::evaluate() {
  for (int s = 0; s < sensor_count; ++s) {
    // A disabled sensor counts as within limits, so turning its bit off also clears its raised
    // conditions, and that clearing is reported.
    bool enabled = (enable_mask_ >> kSensorBits[s]) & 1u;
    std::int32_t value = values_[s];
    // Comparisons are strict: a reading equal to its threshold raises nothing. Thermal1 at 9050
    // exceeds 9000 and 7500 and sets bits 29 and 13; going down to 8000 clears only bit 29.
    flip(condition_bit(upper_fatal, Sensor(s)), enabled && value > thresholds_[upper_fatal][s]);
    flip(condition_bit(upper_warning, Sensor(s)), enabled && value > thresholds_[upper_warning][s]);
    flip(condition_bit(lower_fatal, Sensor(s)), enabled && value < thresholds_[lower_fatal][s]);
    flip(condition_bit(lower_warning, Sensor(s)), enabled && value < thresholds_[lower_warning][s]);
  }
  flip(fan_bit, !fan_running_);
  flip(door_bit, door_open_);
  // Comes after all the flips, so one record carries every change of this pass.
  deliver();
}

// Hands the changes gathered so far to the first read that still waits for them.
void K20Device::deliver() {
  // A successful send empties pending_ and ends the loop, so one read gets the record and the
  // others keep waiting. After a failed send the changes stay pending and go to the next read.
  while (pending_ != 0 && !waiting_reads_.empty()) {
    sim::Reply reply = waiting_reads_.front();
    waiting_reads_.pop_front();
    std::uint8_t record[status_record_size];
    std::memcpy(record, &pending_, 4);
    std::memcpy(record + 4, &asserted_, 4);
    std::memcpy(record + 8, values_.data(), 32);
    // The full record is 4 + 4 + 32 = 40 bytes. The cut is limited to that size, so the span can't
    // run past the array.
    std::uint32_t length = short_read_.value_or(status_record_size);
    if (length > status_record_size) length = status_record_size;
    if (!reply.send(plat::ERROR_SUCCESS, std::span<const std::uint8_t>(record, length))) continue;
    short_read_.reset();
    pending_ = 0;
    ++reads_served_;
  }
}

void K20Device::read(std::uint32_t max_bytes, sim::Reply reply) {
  std::lock_guard lock(mutex_);
  // Checked before the buffer size, so even a read that is too small uses up the fault.
  if (read_fault_) {
    DWORD error = *read_fault_;
    read_fault_.reset();
    reply.send(error);
    return;
  }
  if (max_bytes < status_record_size) {
    reply.send(plat::ERROR_INSUFFICIENT_BUFFER);
    return;
  }
  std::erase_if(waiting_reads_, [](const sim::Reply& r) { return !r.live(); });  // cancelled ones
  waiting_reads_.push_back(reply);
  // Changes gathered while no read was waiting are answered at once.
  deliver();
}

void K20Device::control(const Cursor& cursor, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::uint32_t out_size, sim::Reply reply) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> input(in.begin(), in.end());
  // Logged before faults and holds are looked at, so failed and parked controls are seen too. Past
  // 65536 entries logging stops, but controls are still answered.
  if (seen_.size() < 65536) seen_.push_back(ControlSeen{code, input, out_size});
  // Comes before the hold check, so a fault set for a held code is answered immediately.
  if (auto fault = control_faults_.find(code); fault != control_faults_.end()) {
    DWORD error = fault->second;
    control_faults_.erase(fault);
    reply.send(error);
    return;
  }
  // Captures copies, because a parked answer may run after the caller's span and arguments are
  // gone. It takes no lock, as answer_control() expects mutex_ to be held.
  auto answer = [this, cursor, code, input, out_size, reply] { answer_control(cursor, code, input, out_size, reply); };
  if (!held_.park(code, reply, answer)) answer();
}

void K20Device::answer_control(const Cursor& cursor, std::uint32_t code, const std::vector<std::uint8_t>& in,
                               std::uint32_t out_size, const sim::Reply& reply) {
  // A successful answer, cut short when a fault asks for it.
  auto answer = [&](std::span<const std::uint8_t> data) {
    // Reached only by answers that carry data, so a control refused for its size leaves the cut in
    // place for the next one.
    if (auto cut = short_controls_.find(code); cut != short_controls_.end()) {
      data = data.first(std::min<std::size_t>(data.size(), cut->second));
      short_controls_.erase(cut);
    }
    reply.send(plat::ERROR_SUCCESS, data);
  };
  auto need_in = [&](std::size_t n) { return in.size() >= n; };
  auto need_out = [&](std::size_t n) { return out_size >= n; };
  auto too_small = [&] { reply.send(plat::ERROR_INSUFFICIENT_BUFFER); };

  if (code >= control_code(0) && code <= control_code(3)) {  // set thresholds
    if (!need_in(32)) return too_small();
    // Codes are 4 apart, so the distance divided by 4 is the Kind: 0x8001E008 gives 2,
    // lower_fatal.
    SensorWords& record = thresholds_[(code - control_code(0)) / 4];
    std::memcpy(record.data(), in.data(), 32);
    record[7] = 0;  // carries nothing in a threshold record
    evaluate();
    reply.send(plat::ERROR_SUCCESS);
  } else if (code >= control_code(4) && code <= control_code(8)) {  // get thresholds, current values
    if (!need_out(32)) return too_small();
    // The current values code has to be picked out first, since it would give index 4, one past
    // the last threshold kind.
    const SensorWords& record = code == ctl_current_values ? values_ : thresholds_[(code - control_code(4)) / 4];
    answer(bytes_of(record));
  } else if (code == ctl_set_watchdog || code == ctl_set_mask || code == ctl_set_word) {
    if (!need_in(4)) return too_small();
    std::uint32_t value = word_of(in);
    if (code == ctl_set_watchdog) watchdog_ = value;
    if (code == ctl_set_word) device_word_ = value;
    if (code == ctl_set_mask) {
      enable_mask_ = value;
      // May complete a waiting read before this control gets its own answer.
      evaluate();
    }
    reply.send(plat::ERROR_SUCCESS);
  } else if (code == ctl_get_watchdog || code == ctl_get_mask || code == ctl_get_word || code == ctl_get_revision) {
    if (!need_out(4)) return too_small();
    std::uint32_t value = code == ctl_get_watchdog ? watchdog_
                          : code == ctl_get_mask   ? enable_mask_
                          : code == ctl_get_word   ? device_word_
                                                   : revision_;
    answer(bytes_of(value));
  } else if (code == ctl_next_log_entry) {
    if (!need_out(log_entry_size)) return too_small();
    std::array<std::uint8_t, log_entry_size> entry{};
    entry[0] = 255;  // the end of the log, given again on every later call
    // The bound check also covers a cursor left beyond the end by clear_log().
    if (*cursor < log_.size()) entry = log_[(*cursor)++];
    answer(entry);
  } else {
    reply.send(plat::ERROR_INVALID_FUNCTION);
  }
}

}  // namespace k20sim
