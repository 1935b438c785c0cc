/*
 * Serves a named pipe from a fixed set of threads and lets its clients reach simulated boards over
 * telephone lines. Serve takes a client and Connection::Run reads its messages; Handle turns
 * dials, waits and hang-ups into changes of modems_ and passes line bytes to the FarEnd on the
 * client's modem, whose replies come back through WriteLine, often on other threads. mutex_ guards
 * the server's state, and locks are taken in the order server, far end, connection write. A
 * Connection must be released before it is destroyed, because modems and far ends hold plain
 * pointers to it.
 */
#include "modemsim/modem_server.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "boardsim/modem_port.h"
#include "dlserial.h"
#include "plat/device_protocol.h"
#include <filesystem>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "sim/control_server.h"

namespace modemsim {

namespace {
// A field filled to its last byte has no terminator, so the length is bounded by the field: four
// bytes "5551" give "5551", while "55" and two zero bytes give "55".
std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
}  // namespace

// One client of the pipe, served on its instance thread. Line bytes and answers may be written
// from other threads too (the board's console, the control interface); writes are serialised.
class Connection {
 public:
  Connection(ModemServer& server, HANDLE pipe, HANDLE stop) : server_(server), pipe_(pipe), stop_(stop) {
    // Reads and writes have an auto-reset event each, so a write finishing on another thread does
    // not wake the reader in Run.
    read_.hEvent = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    write_.hEvent = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  ~Connection() {
    plat::CloseHandle(read_.hEvent);
    plat::CloseHandle(write_.hEvent);
  }

  // Until the client goes, the server stops or a fault drops the client.
  void Run();
  void WriteControl(DWORD command) {
    ModemControlRecord record{};
    record.command = command;
    Write(&record, sizeof record);
  }
  void WriteLine(const BYTE* bytes, std::size_t count) {
    BYTE record[kModemRecordMax];
    // Longer runs are cut into full records and a remainder: kModemDataMax + 1 bytes go out as one
    // full record and one holding a single byte. A count of 0 writes nothing.
    for (std::size_t at = 0; at < count; at += kModemDataMax) {
      DWORD n = static_cast<DWORD>(count - at < kModemDataMax ? count - at : kModemDataMax);
      Write(record, BuildModemDataRecord(bytes + at, n, record));
    }
  }

 private:
  void Write(const void* bytes, DWORD count) {
    // write_ can track one operation at a time, so the lock is held until the write has completed.
    std::lock_guard one_writer(write_mutex_);
    DWORD written = 0;
    if (!plat::WriteFile(pipe_, bytes, count, &written, &write_)) {
      if (plat::GetLastError() != plat::ERROR_IO_PENDING) return;  // the client has gone
      // Waits for completion because the bytes usually lie on the caller's stack and must outlive
      // the pending write.
      plat::GetOverlappedResult(pipe_, &write_, &written, TRUE);
    }
  }
  bool Handle(const BYTE* message, DWORD size);

  ModemServer& server_;
  // Borrowed from Serve, which closes it after this object is gone.
  HANDLE pipe_;
  HANDLE stop_;
  plat::OVERLAPPED read_{};
  plat::OVERLAPPED write_{};
  std::mutex write_mutex_;
};

// The far end of a line: a board's modem port. Connect puts the board on the line (silently);
// Announce then tells it who called, once the client has its "connected".
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // True from a successful Connect until Disconnect. The server asks this under its own mutex
  // before it calls Connect, so a board is on one line at a time.
  virtual bool InUse() = 0;
  // False means no carrier, and the far end stays idle. `host` must stay alive until Disconnect
  // has returned.
  virtual bool Connect(Connection* host) = 0;
  virtual void Announce(bool board_calls) = 0;
  virtual void Disconnect() = 0;
  virtual void FromHost(const BYTE* bytes, std::size_t count) = 0;
  // NULL for a board held elsewhere; AddBoard uses this to tell the two kinds apart.
  virtual boardsim::BoardConsole* Console() { return nullptr; }
};

// A board this simulator holds: the console firmware behind the board's line framing.
class BoardLine : public FarEnd {
 public:
  explicit BoardLine(boardsim::ConsoleBoardState state)
      : console_([this](const std::vector<BYTE>& packet) { Send(packet); }, std::move(state)) {}

  boardsim::BoardConsole* Console() override { return &console_; }
  bool InUse() override {
    std::lock_guard hold(mutex_);
    return host_ != nullptr;
  }
  bool Connect(Connection* host) override {
    std::lock_guard hold(mutex_);
    host_ = host;
    // Drops a packet left half received, so that it cannot run into the first one of the new call.
    framing_.Reset();
    return true;
  }
  void Announce(bool board_calls) override {
    std::lock_guard hold(mutex_);
    if (host_ && board_calls)
      host_->WriteLine(reinterpret_cast<const BYTE*>(kKrelleRequest), std::strlen(kKrelleRequest));
  }
  // The line is gone: the console's session ends with it.
  void Disconnect() override {
    {
      // host_ is cleared before the console is reset, so whatever the console still sends is
      // dropped in Send. The reset itself runs outside the lock, because a Send on the console's
      // worker may be waiting for it.
      std::lock_guard hold(mutex_);
      host_ = nullptr;
      framing_.Reset();
    }
    console_.Reset();
  }
  void FromHost(const BYTE* bytes, std::size_t count) override {
    std::vector<std::vector<BYTE>> payloads;
    {
      std::lock_guard hold(mutex_);
      // One call may complete no packet or several, since packets need not line up with data
      // records; framing_ keeps the unfinished part for the next call.
      framing_.FromLine(bytes, count, [&](const std::vector<BYTE>& p) { payloads.push_back(p); });
    }
    // Handed over after the lock is released, so that an answer coming back through Send can take
    // mutex_.
    for (const auto& payload : payloads) console_.FromHost(payload);
  }

 private:
  void Send(const std::vector<BYTE>& packet) {
    std::vector<BYTE> line = boardsim::LineFraming::ToLine(packet);
    std::lock_guard hold(mutex_);
    if (host_ && !line.empty()) host_->WriteLine(line.data(), line.size());  // nobody on the line: lost
  }

  std::mutex mutex_;
  Connection* host_ = nullptr;
  boardsim::LineFraming framing_;
  boardsim::BoardConsole console_;  // last: its worker, which sends, ends first
};

// The board of a running board simulator, through its modem port: line bytes are relayed both
// ways as they are.
class RemoteLine : public FarEnd {
 public:
  explicit RemoteLine(std::filesystem::path port) : port_(std::move(port)) {}
  ~RemoteLine() override { Disconnect(); }

  bool InUse() override {
    std::lock_guard hold(mutex_);
    return fd_ >= 0;
  }
  bool Connect(Connection* host) override {
    int fd = plat::devices::wire::connect_socket(port_);
    if (fd < 0) return false;  // that board is not there: no carrier
    std::lock_guard hold(mutex_);
    fd_ = fd;
    host_ = host;
    // The line must be idle here: assigning to relay_ while it still owns a thread would terminate
    // the program. Disconnect moves the old thread out before it clears fd_. The new relay cannot
    // use host_ until this lock is released.
    relay_ = std::thread([this, fd] { Relay(fd); });
    return true;
  }
  void Announce(bool board_calls) override {
    BYTE who = board_calls ? boardsim::kLineCalling : boardsim::kLineDialled;
    // A remote board is told about both kinds of call, with one byte ahead of any line bytes; a
    // board held here hears only of calls it makes itself.
    Send(&who, 1);
  }
  void Disconnect() override {
    std::thread relay;
    {
      std::lock_guard hold(mutex_);
      // Makes a call on an idle line harmless, which the destructor relies on.
      if (fd_ < 0) return;
      ::shutdown(fd_, SHUT_RDWR);  // ends the relay's read
      host_ = nullptr;
      relay = std::move(relay_);
    }
    // Joined without the lock, since the relay may need mutex_ to finish its last pass.
    relay.join();
    std::lock_guard hold(mutex_);
    ::close(fd_);
    // The descriptor is closed only after the relay has ended, so its number cannot be reused
    // under a running recv. Until then fd_ stays set and InUse still answers true.
    fd_ = -1;
  }
  void FromHost(const BYTE* bytes, std::size_t count) override { Send(bytes, count); }

 private:
  void Send(const BYTE* bytes, std::size_t count) {
    std::lock_guard hold(mutex_);
    // MSG_NOSIGNAL makes a send to a closed peer fail quietly instead of raising SIGPIPE and
    // ending the simulator.
    if (fd_ >= 0 && count) (void)!::send(fd_, bytes, count, MSG_NOSIGNAL);
  }
  void Relay(int fd) {
    std::vector<BYTE> bytes(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard hold(mutex_);
      // host_ is NULL once Disconnect has begun; bytes still arriving then are dropped.
      if (host_) host_->WriteLine(bytes.data(), static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path port_;
  std::mutex mutex_;
  int fd_ = -1;
  Connection* host_ = nullptr;
  std::thread relay_;
};

void Connection::Run() {
  // Larger than any data record, so an overlong message shows up as ERROR_MORE_DATA. One of 5 *
  // kModemRecordMax bytes takes three reads: two report more data, and the third succeeds but is
  // thrown away as the tail.
  BYTE message[2 * kModemRecordMax];
  bool skipping = false;  // the rest of a message too long for any record
  for (;;) {
    DWORD n = 0;
    BOOL ok = plat::ReadFile(pipe_, message, sizeof message, &n, &read_);
    if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING) {
      HANDLE events[2] = {read_.hEvent, stop_};
      // The read comes first in the array, so if it has completed when the stop event is set too,
      // its message is still handled.
      if (plat::WaitForMultipleObjects(2, events, FALSE, plat::INFINITE) != plat::WAIT_OBJECT_0) {
        plat::CancelIo(pipe_);
        // The cancelled read has to finish before returning, because it still refers to message,
        // on this stack, and to read_.
        plat::GetOverlappedResult(pipe_, &read_, &n, TRUE);
        return;
      }
      ok = plat::GetOverlappedResult(pipe_, &read_, &n, FALSE);
    }
    if (!ok) {
      if (plat::GetLastError() != plat::ERROR_MORE_DATA) return;  // the client has gone
      skipping = true;
      continue;
    }
    if (skipping) {
      skipping = false;
      continue;
    }
    // Handle returns false only for the vanish-on-dial fault; Serve then releases the client's
    // modem and disconnects the pipe.
    if (!Handle(message, n)) return;
  }
}

bool Connection::Handle(const BYTE* message, DWORD size) {
  if (IsModemDataRecord(message, size)) {
    std::lock_guard hold(server_.mutex_);
    for (auto& [name, modem] : server_.modems_)
      if (modem.client == this && modem.line) modem.line->FromHost(message + kModemDataHeader, size - kModemDataHeader);
    return true;
  }
  if (size != sizeof(ModemControlRecord)) return true;  // not ours to understand
  ModemControlRecord record;
  std::memcpy(&record, message, sizeof record);
  const std::string number = Field(record.number, sizeof record.number);
  const std::string modem_name = Field(record.modem, sizeof record.modem);
  switch (record.command) {
    case MODEM_DIAL: {
      std::lock_guard hold(server_.mutex_);
      if (server_.faults_.vanish_on_dial) return false;
      auto board = server_.boards_.find(number);
      std::string chosen;
      ModemServer::Modem* modem = server_.FreeModem(modem_name, &chosen);
      // A modem that already has a client counts as taken even when that client is this one, so a
      // second dial on the same modem is refused and the first line stays up.
      if (server_.faults_.refuse_dials || !modem || board == server_.boards_.end() || board->second->InUse()) {
        WriteControl(MODEM_HUNG_UP);  // no carrier
        return true;
      }
      // Nothing has been recorded yet, so a failed Connect leaves the modem free.
      if (!board->second->Connect(this)) {
        WriteControl(MODEM_HUNG_UP);
        return true;
      }
      modem->client = this;
      modem->line = board->second.get();
      ++modem->calls;
      // Written before Announce, so that the client sees "connected" ahead of anything the board
      // says in response to the call.
      WriteControl(MODEM_CONNECTED);
      modem->line->Announce(false);
      return true;
    }
    case MODEM_WAIT_FOR_CALL: {
      std::lock_guard hold(server_.mutex_);
      std::string chosen;
      ModemServer::Modem* modem = server_.FreeModem(modem_name, &chosen);
      if (!modem) {
        WriteControl(MODEM_HUNG_UP);
        return true;
      }
      modem->client = this;
      // No answer is sent now; Call writes "connected" when a board rings. Setting client as well
      // keeps the modem from others and tells Call whom to answer.
      modem->waiting = true;
      return true;
    }
    case MODEM_HANG_UP: {
      // Release locks the server's mutex itself, so it must be called without it. A client with no
      // modem passes through unchanged and is still answered.
      server_.Release(this);
      ModemFaults faults;
      {
        std::lock_guard hold(server_.mutex_);
        faults = server_.faults_;
      }
      // The line is already down, so these bytes come from the server alone. They are written
      // without the server's mutex, which is why the faults were copied.
      if (faults.noise_before_hang_up) {
        std::vector<BYTE> noise(faults.noise_before_hang_up, 0x55);
        WriteLine(noise.data(), noise.size());
      }
      if (!faults.silent_hang_up) WriteControl(MODEM_HUNG_UP);
      return true;
    }
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------------

ModemServer::ModemServer(std::vector<std::string> modems) : modem_names_(std::move(modems)) {
  // Creates every modem entry; none is added or removed later, so pointers to them stay good.
  // Repeated names fall together into one modem, and the map keeps them in name order.
  for (const std::string& name : modem_names_) modems_[name];
  stop_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Each instance thread counts itself listening before it looks at the stop flag, so the
  // destructor keeps waking until every one has seen it.
  for (int i = 0; i < kInstances; ++i) instances_.emplace_back([this] { Serve(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ready_ < kInstances && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ready_ < kInstances) {
    // The destructor does not run when a constructor throws, and destroying threads that were not
    // joined would terminate the program, so they are stopped here.
    Stop();
    throw std::runtime_error("cannot serve \\\\.\\pipe\\ModemServer");
  }
}

ModemServer::~ModemServer() { Stop(); }

void ModemServer::Stop() {
  // stop_ is NULL after the first stop, which makes further calls do nothing.
  if (!stop_) return;
  stopping_ = true;
  plat::SetEvent(stop_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A thread blocked in ConnectNamedPipe does not watch stop_. Each open here stands in for a
  // client and wakes one instance, which then finds stopping_ set; the loop repeats until no
  // thread is listening.
  while (listening_ > 0 && std::chrono::steady_clock::now() < deadline) {
    HANDLE h = plat::CreateFile(kPipeName, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0,
                                nullptr);
    if (h != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : instances_) t.join();
  instances_.clear();
  plat::CloseHandle(stop_);
  stop_ = nullptr;
  // The pipe's name outlives its last instance for a moment; a stopped server leaves nothing
  // behind, so the next one (or a test counting threads) starts clean.
  const auto socket = plat::machine::local_root() / "pipe" / "modemserver";
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void ModemServer::Serve() {
  for (bool first = true;; first = false) {
    ++listening_;
    if (stopping_) {
      --listening_;
      return;
    }
    HANDLE pipe = plat::CreateNamedPipe(kPipeName, plat::PIPE_ACCESS_DUPLEX | plat::FILE_FLAG_OVERLAPPED,
                                        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT,
                                        kInstances, 4096, 4096, 0, nullptr);
    if (pipe == plat::INVALID_HANDLE_VALUE) {
      --listening_;
      return;
    }
    // Counted once per thread, although the loop makes a new pipe instance for each client. A
    // thread that fails to create its first instance never counts, and the constructor then runs
    // into its deadline.
    if (first) ++ready_;  // the instance takes clients from here on
    bool connected = plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED;
    --listening_;
    if (connected && !stopping_) {
      Connection client(*this, pipe, stop_);
      client.Run();
      // Clears the modem's and the far end's pointers to client before it goes out of scope; other
      // threads could otherwise write to a destroyed object.
      Release(&client);
    }
    plat::DisconnectNamedPipe(pipe);
    plat::CloseHandle(pipe);
  }
}

ModemServer::Modem* ModemServer::FreeModem(const std::string& name, std::string* chosen) {
  for (auto& [modem_name, modem] : modems_) {
    if (!name.empty() && modem_name != name) continue;
    if (modem.client) return nullptr;
    *chosen = modem_name;
    return &modem;
  }
  return nullptr;
}

void ModemServer::EndLine(Modem& modem) {
  // After this returns the far end no longer uses the client: host_ is cleared, and a relay thread
  // has been joined. modem.client is left alone, so the caller decides whether the modem is freed.
  if (modem.line) modem.line->Disconnect();
  modem.line = nullptr;
}

void ModemServer::Release(Connection* client) {
  std::lock_guard hold(mutex_);
  for (auto& [name, modem] : modems_) {
    if (modem.client != client) continue;
    EndLine(modem);
    modem.client = nullptr;
    modem.waiting = false;
  }
}

void ModemServer::AddBoard(const std::string& number, boardsim::ConsoleBoardState state) {
  std::lock_guard hold(mutex_);
  auto& slot = boards_[number];
  // A board already held here is updated in place, which keeps its line and pointers obtained from
  // Board good. A remote board is replaced only while idle, since a modem's line points at it.
  if (slot && slot->Console()) slot->Console()->Update([&](boardsim::ConsoleBoardState& s) { s = state; });
  else if (!slot || !slot->InUse()) slot = std::make_unique<BoardLine>(std::move(state));
}

bool ModemServer::AddRemoteBoard(const std::string& number, const std::string& machine, const std::string& name) {
  auto root = plat::machine::root_of(machine.c_str());
  if (!root) return false;
  std::lock_guard hold(mutex_);
  auto& slot = boards_[number];
  // Assigning the slot destroys the earlier far end, which must not happen while a modem's line
  // points at it.
  if (slot && slot->InUse()) return false;
  // Only the path is stored; whether a board answers there is found out by Connect at each call.
  slot = std::make_unique<RemoteLine>(boardsim::line_path(*root, name));
  return true;
}

// The caller uses the result after the lock is gone. It stays good until AddRemoteBoard replaces
// the entry or the server is destroyed.
boardsim::BoardConsole* ModemServer::Board(const std::string& number) {
  std::lock_guard hold(mutex_);
  auto it = boards_.find(number);
  return it == boards_.end() ? nullptr : it->second->Console();
}

bool ModemServer::Call(const std::string& modem_name, const std::string& number) {
  std::lock_guard hold(mutex_);
  auto modem = modems_.find(modem_name);
  auto board = boards_.find(number);
  if (modem == modems_.end() || !modem->second.waiting || board == boards_.end() || board->second->InUse())
    return false;
  Modem& m = modem->second;
  // client is set whenever waiting is: both are set together in Handle, and Release clears both.
  if (!board->second->Connect(m.client)) return false;
  m.waiting = false;
  m.line = board->second.get();
  ++m.calls;
  m.client->WriteControl(MODEM_CONNECTED);
  // With silent_caller a board held here says nothing, while a remote one is told it was dialled
  // rather than that it is calling.
  m.line->Announce(!faults_.silent_caller);
  return true;
}

bool ModemServer::DropLine(const std::string& modem_name) {
  std::lock_guard hold(mutex_);
  auto modem = modems_.find(modem_name);
  if (modem == modems_.end() || !modem->second.line) return false;
  // The board is cut off before the answer is written, so none of its bytes can follow "hung up".
  // The client keeps the modem, which Show lists as "held", until it hangs up or goes away.
  EndLine(modem->second);
  modem->second.client->WriteControl(MODEM_HUNG_UP);
  return true;
}

bool ModemServer::WaitForWaiting(const std::string& modem_name, DWORD real_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  for (;;) {
    {
      // The lock is taken afresh for each look, so that Handle can record the wait in between. The
      // look comes before the deadline check, so real_ms of 0 still looks once.
      std::lock_guard hold(mutex_);
      auto modem = modems_.find(modem_name);
      if (modem != modems_.end() && modem->second.waiting) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ModemServer::SetFaults(const ModemFaults& faults) {
  std::lock_guard hold(mutex_);
  faults_ = faults;
}

std::string ModemServer::Show() {
  std::lock_guard hold(mutex_);
  std::ostringstream out;
  for (auto& [name, modem] : modems_) {
    std::string number;
    for (auto& [n, board] : boards_)
      if (board.get() == modem.line) number = n;
    out << "modem " << name << ' '
        << (modem.line ? "line " + number : modem.waiting ? "waiting" : modem.client ? "held" : "free") << " calls "
        << modem.calls << '\n';
  }
  for (auto& [number, board] : boards_) out << "board " << number << (board->InUse() ? " on-line" : " idle") << '\n';
  return out.str();
}

std::string ModemServer::Control(const std::vector<std::string>& words) {
  using Bad = sim::BadCommand;
  if (words.empty()) throw Bad("no command");
  const std::string& verb = words[0];
  auto on_off = [](const std::string& word) {
    if (word == "on") return true;
    if (word == "off") return false;
    throw Bad("on or off expected: " + word);
  };
  if (verb == "show") return "ok\n" + Show();
  if (verb == "board" && (words.size() == 2 || words.size() == 4)) {
    // Without an account the state keeps its own defaults. For a board already held here, AddBoard
    // puts this state in place of the whole old one, readings included.
    boardsim::ConsoleBoardState state;
    if (words.size() == 4) {
      state.user = words[2];
      state.password = words[3];
    }
    AddBoard(words[1], std::move(state));
    return "ok board " + words[1] + "\n";
  }
  if (verb == "line" && (words.size() == 3 || words.size() == 4)) {
    if (!AddRemoteBoard(words[1], words[2], words.size() == 4 ? words[3] : "KPX"))
      throw Bad("no machine " + words[2] + ", or the number is on a line");
    return "ok line " + words[1] + "\n";
  }
  if (verb == "console" && words.size() >= 3) {
    boardsim::BoardConsole* board = Board(words[1]);
    if (!board) throw Bad("no board at " + words[1]);
    // The words after the number go to the console as they are: "console 5551 a b" passes on "a"
    // and "b".
    return board->Control({words.begin() + 2, words.end()});
  }
  if (verb == "call" && words.size() == 3) {
    if (!Call(words[1], words[2])) throw Bad("modem " + words[1] + " is not waiting for a call, or no free board at " + words[2]);
    return "ok call\n";
  }
  if (verb == "drop" && words.size() == 2) {
    if (!DropLine(words[1])) throw Bad("no line on modem " + words[1]);
    return "ok drop\n";
  }
  if (verb == "faults" && words.size() == 2 && words[1] == "clear") {
    SetFaults({});
    return "ok faults clear\n";
  }
  if (verb == "fault" && words.size() == 3) {
    // Changes one knob and keeps the rest, unlike SetFaults. The lock is taken only in this
    // branch, because the methods used by the other commands lock mutex_ themselves.
    std::lock_guard hold(mutex_);
    const std::string& knob = words[1];
    // on_off throws before the assignment, so a bad word leaves the knob as it was.
    if (knob == "refuse-dials") faults_.refuse_dials = on_off(words[2]);
    else if (knob == "vanish-on-dial") faults_.vanish_on_dial = on_off(words[2]);
    else if (knob == "silent-hang-up") faults_.silent_hang_up = on_off(words[2]);
    else if (knob == "silent-caller") faults_.silent_caller = on_off(words[2]);
    else if (knob == "noise-before-hang-up") {
      auto n = sim::parse_number(words[2]);
      // Checked before the cast, which would turn -1 into 4294967295. Both ends are allowed, and 0
      // switches the noise off.
      if (n < 0 || n > 65536) throw Bad("noise bytes out of range");
      faults_.noise_before_hang_up = static_cast<DWORD>(n);
    } else {
      throw Bad("unknown fault: " + knob);
    }
    return "ok fault " + knob + "\n";
  }
  // A known verb with the wrong number of words ends here too: "call MODEM1" is reported as an
  // unknown command.
  throw Bad("unknown command: " + verb);
}

}  // namespace modemsim
