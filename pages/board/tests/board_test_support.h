// Test support of the board page: a stand-in of the server's legacy request pipe that records
// each request and answers as told, and a board on a modem line of this machine's modem server.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "KpxConsole.h"
#include "legacy_requests.h"
#include "modemsim/modem_server.h"
#include "plat/io.h"
#include "plat/registry.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

namespace cfgkpx::test {

// The console machine of the tests; the server's pipe stand-in is served on it too.
inline constexpr const char* kMachine = "CONSOLE";

// What the server answers to one code.
struct Reply {
  DWORD status = 0;
  std::string field1, field2;  // reply text fields (raw: a 40-byte text has no NUL)
  DWORD size = kLegacyRequestSize;
  bool silent = false;  // takes the request and never answers
  bool state = false;   // the whole-state layout: status at 0, the state record after it
  KpxStateRecord record = {};
  std::map<std::size_t, std::uint32_t> words;  // reply byte offset -> u32 word (0x813's readings)
};
inline Reply Status(DWORD status, DWORD size = kLegacyRequestSize) {
  Reply a;
  a.status = status;
  a.size = size;
  return a;
}
inline Reply Texts(DWORD status, std::string field1, std::string field2 = "") {
  Reply a = Status(status);
  a.field1 = std::move(field1);
  a.field2 = std::move(field2);
  return a;
}
inline Reply StateReply(DWORD status, const KpxStateRecord& record, DWORD size = kLegacyStateReplySize) {
  Reply a = Status(status, size);
  a.state = true;
  a.record = record;
  return a;
}
inline Reply Words(DWORD status, std::map<std::size_t, std::uint32_t> words) {
  Reply a = Status(status);
  a.words = std::move(words);
  return a;
}
inline Reply Silent() {
  Reply a;
  a.silent = true;
  return a;
}

// The server's side of "\\.\pipe\QorZarv": records each request as it arrived and answers as
// the test said (Answer for one code, AnswerAll for every other; status 0 unless told). A
// request that is not one whole 208-byte record is recorded and never answered, as the server
// would not take it.
class LegacyServer {
 public:
  LegacyServer() : pipe_("\\\\.\\pipe\\QorZarv", 4096, [this](HANDLE pipe) { Serve(pipe); }) {}
  ~LegacyServer() {
    std::lock_guard hold(mutex_);
    released_ = true;
    wake_.notify_all();
  }

  void Answer(DWORD code, const Reply& answer) {
    std::lock_guard hold(mutex_);
    answers_[code] = answer;
  }
  void AnswerAll(DWORD status) {
    std::lock_guard hold(mutex_);
    default_ = Status(status);
  }
  std::vector<std::string> Requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  std::vector<DWORD> Codes() {
    std::vector<DWORD> out;
    for (const LegacyRecord& r : Records()) out.push_back(r.code);
    return out;
  }
  // When each request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard hold(mutex_);
    return times_;
  }
  void Clear() {
    std::lock_guard hold(mutex_);
    requests_.clear();
    times_.clear();
  }
  std::vector<LegacyRecord> Records() {
    std::vector<LegacyRecord> out;
    for (const std::string& bytes : Requests()) {
      LegacyRecord r;
      std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
      out.push_back(r);
    }
    return out;
  }

 private:
  void Serve(HANDLE pipe) {
    char in[kLegacyRequestSize * 2];
    DWORD n = 0;
    if (!plat::ReadFile(pipe, in, sizeof in, &n, nullptr)) return;
    LegacyRecord request;
    std::memcpy(&request, in, std::min<std::size_t>(n, sizeof request));
    Reply answer;
    {
      std::unique_lock hold(mutex_);
      requests_.emplace_back(in, n);
      times_.push_back(std::chrono::steady_clock::now());
      if (n != kLegacyRequestSize) return;
      answer = default_;
      if (auto it = answers_.find(request.code); it != answers_.end()) answer = it->second;
      if (answer.silent) {
        wake_.wait_for(hold, std::chrono::seconds(20), [this] { return released_; });
        return;
      }
    }
    std::string reply(std::max<DWORD>(answer.size, kLegacyStateReplySize), '\0');
    if (answer.state) {
      std::memcpy(reply.data(), &answer.status, 4);
      std::memcpy(reply.data() + 4, &answer.record, sizeof answer.record);
      DWORD written = 0;
      plat::WriteFile(pipe, reply.data(), answer.size, &written, nullptr);
      plat::FlushFileBuffers(pipe);
      return;
    }
    std::memcpy(reply.data(), &request.code, 4);
    std::memcpy(reply.data() + 4, &answer.status, 4);
    std::memcpy(reply.data() + 8, answer.field1.data(), std::min<std::size_t>(answer.field1.size(), 40));
    std::memcpy(reply.data() + 48, answer.field2.data(), std::min<std::size_t>(answer.field2.size(), 40));
    for (auto [offset, word] : answer.words)
      if (offset + 4 <= reply.size()) std::memcpy(reply.data() + offset, &word, 4);
    DWORD written = 0;
    plat::WriteFile(pipe, reply.data(), answer.size, &written, nullptr);
    plat::FlushFileBuffers(pipe);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::map<DWORD, Reply> answers_;
  Reply default_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  plat::testkit::PipeStandIn pipe_;
};


// A board reachable at kNumber through this machine's modem server (machine `local`).
class ModemBoard {
 public:
  static constexpr const char* kNumber = "5551234";
  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "secret";

  explicit ModemBoard(const plat::testkit::TempNet& net, const std::string& local) {
    std::string modems = local + ":MODEM1";
    std::vector<BYTE> data(modems.begin(), modems.end());
    data.push_back(0);
    data.push_back(0);
    plat::registry::write_value(net.root(), plat::settings::kKey, "Modems", plat::REG_MULTI_SZ, data);
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    server_.AddBoard(kNumber, state);
  }
  boardsim::BoardConsole& Board() { return *server_.Board(kNumber); }

 private:
  modemsim::ModemServer server_;
};

// Every message box of the test, answered with its default.
struct Box {
  std::string caption, text;
  UINT type;
};
class BoxRecorder {
 public:
  BoxRecorder() {
    plat::ui::set_answer_hook([this](const plat::ui::Box& box) -> std::optional<int> {
      boxes.push_back({box.caption, box.text, box.type});
      return std::nullopt;
    });
  }
  ~BoxRecorder() { plat::ui::set_answer_hook({}); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Box& b : boxes) out.push_back(b.text);
    return out;
  }
  std::vector<Box> boxes;
};

}  // namespace cfgkpx::test
