/*
 * Simulates the driver behind the device: it answers control codes from state that tests and the
 * control interface set. A control passes from Session, which checks the handle's access, to
 * control, which logs it and applies faults and holds, and then to answer_control, which checks
 * sizes and builds the reply. The event control is different: its reply is stored in
 * waiting_events_, and deliver pairs it with a queued event, now or at a later inject. One mutex
 * guards the state; public methods take it, while take_fault, deliver and answer_control expect it
 * to be held already.
 */
#include "zarvsim/zarv_device.h"

#include <algorithm>
#include <cstring>

#include "plat/errors.h"

namespace zarvsim {

namespace {

// A machine at rest: +5 V, +3.3 V, +12 V, -12 V (hundredths, magnitude), 25.0 degrees on board,
// a 3.05 V CMOS battery, 28.0 degrees remote; three of five supplies present with AC, each able
// to carry 300 on every rail of the 400 needed; the power switch on, the security switch closed,
// no UPS.
constexpr std::pair<std::uint32_t, std::uint32_t> kChannels[] = {
    {0, 500}, {1, 330}, {2, 1200}, {3, 1200}, {4, 250}, {5, 500}, {6, 305},
    {7, 330}, {13, 300}, {14, 310}, {16, 500}, {17, 280}};

// Copies the object's memory as it lies, so T must be trivially copyable and numbers go out in the
// host's byte order: 500 is f4 01 00 00 on a little-endian machine.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Uses at most the first four bytes: {1, 0, 0, 0, 0} gives 1 on a little-endian machine. Missing
// bytes count as zero.
std::uint32_t word_of(const std::vector<std::uint8_t>& in) {
  std::uint32_t value = 0;
  std::memcpy(&value, in.data(), std::min<std::size_t>(in.size(), sizeof value));
  return value;
}

// The minimum sizes of each control of the table: input the driver reads, output it fills.
// A longer buffer is fine (the legacy pipe passes codes through with its 200-byte data area).
struct Sizes {
  std::uint32_t code, in, out;
};
// A code listed here is answered by the switch in answer_control and needs a case there, or it
// ends in the default and fails. Codes not listed are looked up in answers_.
constexpr Sizes kSizes[] = {
    {ctl_get_event, 0, event_size},
    {ctl_get_error_log, 0, error_log_record_size},
    {ctl_get_dvm, 4, 4},
    {ctl_security_switch, 0, 4},
    {ctl_power_supply_status, 0, supply_status_size},
    {ctl_power_off_at_reboot, 4, 0},  // 4-byte flag, or the flag and one zero byte
    {ctl_power_switch, 0, 4},
    {ctl_ups_status, 0, 4},
    {ctl_watchdog, 4, 0},
    {ctl_installed_disks, 0, disks_size},
    {ctl_disk_control, disk_control_size, 0},
    {ctl_power_requirements, 0, requirements_size},
};

const Sizes* sizes_of(std::uint32_t code) {
  for (const auto& s : kSizes)
    if (s.code == code) return &s;
  return nullptr;
}

// Whether a handle opened with `access` may send `code`: bits 14 and 15 of a control code name
// the read and write access it needs, and the system refuses it on a handle without them (5).
bool access_allows(DWORD access, std::uint32_t code) {
  constexpr DWORD generic_read = 0x80000000u, generic_write = 0x40000000u, generic_all = 0x10000000u;
  constexpr DWORD read_data = 0x1, write_data = 0x2;
  bool may_read = access & (generic_read | generic_all | read_data);
  bool may_write = access & (generic_write | generic_all | write_data);
  // Bit 0 now stands for read and bit 1 for write. 0x8001E0F0 gives 3 and needs both; 0x814 gives
  // 0 and passes on any handle.
  std::uint32_t needs = (code >> 14) & 3u;
  return (!(needs & 1u) || may_read) && (!(needs & 2u) || may_write);
}

}  // namespace

// One open handle. Access is checked before the device sees the control, so a refused one is not
// logged and doesn't use up a fault. The session keeps a reference, so the device must outlive it.
class ZarvDevice::Session : public sim::DeviceSession {
 public:
  Session(ZarvDevice& device, DWORD access) : device_(device), access_(access) {}
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
               sim::Reply reply) override {
    if (!access_allows(access_, code)) {
      reply.send(plat::ERROR_ACCESS_DENIED);
      return;
    }
    device_.control(code, in, out_size, reply);
  }

 private:
  ZarvDevice& device_;
  DWORD access_;
};

ZarvDevice::ZarvDevice() {
  for (auto [channel, value] : kChannels) dvm_[channel] = value;
  supplies_ = {0x07, 0, 0, 0, 0};
  requirements_.required = {400, 400, 400, 400};
  requirements_.per_supply = {300, 300, 300, 300};
  // The one answer configured from the start: success, with the input sent back. set_answer
  // replaces it and forget_answer removes it, after which the code fails with
  // ERROR_INVALID_FUNCTION.
  answers_[ctl_mask_off_supply] = Answer{plat::ERROR_SUCCESS, true, {}};
}

ZarvDevice::~ZarvDevice() { stop(); }

// Stops first, so serving again begins without old waits or holds. Readings, queued events, the
// error log, faults and answers are kept.
void ZarvDevice::serve(const std::filesystem::path& root, std::string_view name) {
  stop();
  server_ = std::make_unique<sim::DeviceServer>(root, name, [this](DWORD access, DWORD&) {
    return std::make_unique<Session>(*this, access);
  });
}

void ZarvDevice::stop() {
  // The server goes before the lock is taken, because a control still in progress needs the same
  // mutex to finish.
  server_.reset();
  std::lock_guard lock(mutex_);
  waiting_events_.clear();
  held_.clear();
}

// The event is queued even when a control is waiting, so deliver alone decides the order and older
// events go out first.
void ZarvDevice::inject(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  deliver();
}

// Drops only events not yet delivered; controls already waiting go on waiting.
void ZarvDevice::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void ZarvDevice::add_error_log(std::vector<std::uint8_t> data, std::optional<std::uint32_t> count) {
  // The copy in ctl_get_error_log relies on this limit: 4 bytes of count and 8192 of data fill the
  // 8196-byte record exactly.
  if (data.size() > error_log_data_max) data.resize(error_log_data_max);
  std::lock_guard lock(mutex_);
  // Without a count the size after the cut is used. Braces evaluate from left to right, so the
  // size is read before the data is moved away.
  error_log_.push_back(LogEntry{count.value_or(static_cast<std::uint32_t>(data.size())), std::move(data)});
}

void ZarvDevice::clear_error_log() {
  std::lock_guard lock(mutex_);
  error_log_.clear();
}

void ZarvDevice::set_dvm(std::uint32_t channel, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (channel < dvm_channels) dvm_[channel] = value;
}

void ZarvDevice::fail_dvm(std::uint32_t channel, DWORD error) {
  std::lock_guard lock(mutex_);
  if (error == plat::ERROR_SUCCESS)
    dvm_faults_.erase(channel);
  else
    dvm_faults_[channel] = error;
}

void ZarvDevice::set_supply_status(const std::array<std::uint8_t, supply_status_size>& status) {
  std::lock_guard lock(mutex_);
  supplies_ = status;
}

void ZarvDevice::set_requirements(const Requirements& requirements) {
  std::lock_guard lock(mutex_);
  requirements_ = requirements;
}

void ZarvDevice::set_security_switch(std::uint32_t status) {
  std::lock_guard lock(mutex_);
  security_switch_ = status;
}

void ZarvDevice::set_power_switch(std::uint32_t status) {
  std::lock_guard lock(mutex_);
  power_switch_ = status;
}

void ZarvDevice::set_ups_status(std::uint32_t status) {
  std::lock_guard lock(mutex_);
  ups_status_ = status;
}

void ZarvDevice::set_installed_disks(const std::array<std::uint8_t, disks_size>& disks) {
  std::lock_guard lock(mutex_);
  disks_ = disks;
}

// Matters only for codes outside kSizes; for a listed code the stored answer isn't consulted.
void ZarvDevice::set_answer(std::uint32_t code, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[code] = std::move(answer);
}

void ZarvDevice::forget_answer(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  answers_.erase(code);
}

// Replaces an earlier fault for the code along with what was left of its count; a count of 0 lasts
// until clear_fault. Event controls that are already waiting passed the fault check long ago, so
// they are failed here.
void ZarvDevice::fail_control(std::uint32_t code, DWORD error, std::uint32_t count) {
  std::lock_guard lock(mutex_);
  faults_[code] = Fault{error, count};
  if (code != ctl_get_event) return;
  // With a count of 2 and one waiting control, that control fails now and the next one to arrive
  // fails too. With a count of 0 every waiting control fails.
  while (!waiting_events_.empty() && faults_.count(code)) {
    sim::Reply reply = waiting_events_.front();
    waiting_events_.pop_front();
    // The fault is taken only for a live caller, so one that has left doesn't use up the count.
    if (reply.live()) reply.send(*take_fault(code));
  }
}

void ZarvDevice::clear_fault(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  faults_.erase(code);
}

void ZarvDevice::hold_control(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  held_.hold(code);
}

void ZarvDevice::release_control(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  held_.release(code);
}

ZarvDevice::Snapshot ZarvDevice::snapshot() const {
  std::lock_guard lock(mutex_);
  // Replies whose caller has left stay in the list until the next event control or delivery
  // removes them, so only live ones are counted.
  std::size_t waiting = std::count_if(waiting_events_.begin(), waiting_events_.end(),
                                      [](const sim::Reply& r) { return r.live(); });
  return Snapshot{dvm_,          supplies_,         requirements_,     security_switch_,
                  power_switch_, ups_status_,       disks_,            power_off_at_reboot_,
                  watchdog_,     disk_control_,     events_.size(),    waiting,
                  events_delivered_, error_log_.size(), held_.waiting()};
}

std::vector<ControlSeen> ZarvDevice::controls_seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ZarvDevice::forget_controls() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

// A count of 2 drops to 1 at the first call and to 0 at the second, which erases the fault. A
// stored 0 is tested first and never decremented, so that fault stays.
std::optional<DWORD> ZarvDevice::take_fault(std::uint32_t code) {
  auto fault = faults_.find(code);
  if (fault == faults_.end()) return std::nullopt;
  DWORD error = fault->second.error;
  if (fault->second.left != 0 && --fault->second.left == 0) faults_.erase(fault);
  return error;
}

// Hands queued events to the waiting controls, oldest first; one whose caller is gone (closed,
// cancelled, terminated) is skipped and the event goes to the next.
void ZarvDevice::deliver() {
  while (!events_.empty() && !waiting_events_.empty()) {
    sim::Reply reply = waiting_events_.front();
    waiting_events_.pop_front();
    const Event& e = events_.front();
    const std::uint32_t words[3] = {e.kind, e.data1, e.data2};
    // The event is popped only after a successful send, so a caller that has gone costs no event.
    if (!reply.send(plat::ERROR_SUCCESS, std::span(reinterpret_cast<const std::uint8_t*>(words), event_size)))
      continue;
    events_.pop_front();
    ++events_delivered_;
  }
}

void ZarvDevice::control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
                         sim::Reply reply) {
  std::lock_guard lock(mutex_);
  // The span belongs to the caller and may not outlast this call, while a parked control is
  // answered later.
  std::vector<std::uint8_t> input(in.begin(), in.end());
  // Logged before faults and size checks, so controls that fail are listed too. The limit bounds
  // the memory of a long run: the first 65536 stay and later ones are not recorded.
  if (seen_.size() < 65536) seen_.push_back(ControlSeen{code, input, out_size});
  if (auto error = take_fault(code)) {
    reply.send(*error);
    return;
  }
  // Captures copies, because a held control runs this after control has returned.
  auto answer = [this, code, input, out_size, reply] { answer_control(code, input, out_size, reply); };
  if (!held_.park(code, reply, answer)) answer();
}

void ZarvDevice::answer_control(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out_size,
                                const sim::Reply& reply) {
  auto ok = [&](const auto& record) {
    auto data = bytes_of(record);
    data.resize(std::min<std::size_t>(data.size(), out_size));
    reply.send(plat::ERROR_SUCCESS, data);
  };

  const Sizes* sizes = sizes_of(code);
  if (sizes == nullptr) {  // 0x8001E01C and every code the table does not name
    auto configured = answers_.find(code);
    if (configured == answers_.end()) {
      reply.send(plat::ERROR_INVALID_FUNCTION);
      return;
    }
    const Answer& a = configured->second;
    // An echo returns the input, any other answer its stored bytes. Both are cut to the caller's
    // buffer, and an error status sends no bytes at all.
    std::vector<std::uint8_t> out = a.echo ? in : a.output;
    out.resize(std::min<std::size_t>(out.size(), out_size));
    reply.send(a.status, a.status == plat::ERROR_SUCCESS ? std::span<const std::uint8_t>(out)
                                                         : std::span<const std::uint8_t>());
    return;
  }
  // Checked before any state changes, so a short buffer doesn't consume an error log entry or
  // overwrite a flag.
  if (in.size() < sizes->in || out_size < sizes->out) {
    reply.send(plat::ERROR_INSUFFICIENT_BUFFER);
    return;
  }

  switch (code) {
    case ctl_get_event:
      // Clears out callers that have left; otherwise the list would grow with each abandoned wait
      // while no event comes.
      std::erase_if(waiting_events_, [](const sim::Reply& r) { return !r.live(); });
      waiting_events_.push_back(reply);
      deliver();
      return;
    case ctl_get_error_log: {
      if (error_log_.empty()) {
        reply.send(plat::ERROR_NO_MORE_ITEMS);
        return;
      }
      // Starts as zeros, so whatever follows a short entry reads as 0: count at offset 0, data
      // from offset 4.
      std::array<std::uint8_t, error_log_record_size> record{};
      const LogEntry& entry = error_log_.front();
      std::memcpy(record.data(), &entry.count, 4);
      std::copy(entry.data.begin(), entry.data.end(), record.begin() + 4);
      error_log_.pop_front();
      return ok(record);
    }
    case ctl_get_dvm: {
      std::uint32_t channel = word_of(in);
      // Comes before the range check, so a channel that doesn't exist can be given an error of its
      // own.
      if (auto fault = dvm_faults_.find(channel); fault != dvm_faults_.end()) {
        reply.send(fault->second);
        return;
      }
      if (channel >= dvm_channels) {
        reply.send(plat::ERROR_INVALID_PARAMETER);
        return;
      }
      return ok(dvm_[channel]);
    }
    case ctl_security_switch:
      return ok(security_switch_);
    case ctl_power_switch:
      return ok(power_switch_);
    case ctl_ups_status:
      return ok(ups_status_);
    case ctl_power_supply_status:
      return ok(supplies_);
    case ctl_power_requirements: {
      // Flattened to nine words, 36 bytes: required in 0 to 3, unused in 4, per supply in 5 to 8.
      std::array<std::uint32_t, 9> words{};
      std::copy(requirements_.required.begin(), requirements_.required.end(), words.begin());
      words[4] = requirements_.unused;
      std::copy(requirements_.per_supply.begin(), requirements_.per_supply.end(), words.begin() + 5);
      return ok(words);
    }
    case ctl_installed_disks:
      return ok(disks_);
    case ctl_power_off_at_reboot:
      power_off_at_reboot_ = word_of(in);
      reply.send(plat::ERROR_SUCCESS);
      return;
    case ctl_watchdog:
      watchdog_ = word_of(in);
      reply.send(plat::ERROR_SUCCESS);
      return;
    case ctl_disk_control: {
      std::array<std::uint8_t, disk_control_size> record{};
      // The size check above guarantees these bytes are there; anything beyond them is ignored.
      std::copy_n(in.begin(), disk_control_size, record.begin());
      disk_control_ = record;
      reply.send(plat::ERROR_SUCCESS);
      return;
    }
    default:
      reply.send(plat::ERROR_INVALID_FUNCTION);
  }
}

}  // namespace zarvsim
