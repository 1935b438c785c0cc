// The host side of the board's firmware update (UpdateSession::RunUpdate) against a board that
// sends arbitrary messages. Input: byte 0 bit 0 picks the request that starts the session (BIOS
// 128 or application 129), bytes 1-2 its block size (little-endian), byte 3 the two images'
// sizes; then the board's messages, each [kind][length][length payload bytes]: the kind picks
// the id (65, 128, 129, 132, 133, 138, an unknown one, or a read shorter than a header), and each
// message answers the host's next read. Once they run out the board is silent.
//
// The session must end (each wait for the board is bounded) with 128, 129 or -1, and only with
// an update the board asked for; every block it sent must carry at most 998 bytes, and the
// blocks of each download, numbered from 0, must be an image from its start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "BoardDeviceFile.h"
#include "KpxMessage.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "UpdateSession.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "sim/device_server.h"
#include "support.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<std::uint8_t>;

// What the board says and what it was sent, shared by the reader's and the writer's sessions.
struct Board {
  std::mutex mutex;
  std::vector<Bytes> script;  // the answers to the host's reads, in order
  std::size_t next = 0;
  std::vector<Bytes> received;  // the host's messages
};

class BoardSession : public sim::DeviceSession {
 public:
  BoardSession(Board& board, fuzzing::LiveCount& live) : board_(board), live_(live) { live_.add(1); }
  ~BoardSession() override { live_.add(-1); }
  void read(std::uint32_t max_bytes, sim::Reply reply) override {
    std::lock_guard lock(board_.mutex);
    if (board_.next >= board_.script.size()) return;  // silent: the read waits until cancelled
    const Bytes& m = board_.script[board_.next++];
    reply.send(0, std::span<const std::uint8_t>(m.data(), std::min<std::size_t>(m.size(), max_bytes)));
  }
  void write(std::span<const std::uint8_t> data, sim::Reply reply) override {
    {
      std::lock_guard lock(board_.mutex);
      board_.received.emplace_back(data.begin(), data.end());
    }
    reply.send(0);
  }

 private:
  Board& board_;
  fuzzing::LiveCount& live_;
};

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  Board board;
  fuzzing::LiveCount sessions;
  sim::DeviceServer served{net.root(), "FUZZKPX", [this](DWORD, DWORD&) -> std::unique_ptr<sim::DeviceSession> {
                             return std::make_unique<BoardSession>(board, sessions);
                           }};
  std::filesystem::path bios = net.net() / "bios.bin", application = net.net() / "application.bin";
  Setting() {
    NT_SEC sec;
    NT_Reg key;
    key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, sec.GetAttributes());
    const std::string b = bios.string(), a = application.string();
    key.SetValue(UpdateSession::kBiosValue, b.c_str(), plat::REG_SZ, b.size() + 1);
    key.SetValue(UpdateSession::kApplicationValue, a.c_str(), plat::REG_SZ, a.size() + 1);
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

Bytes Image(std::size_t size, unsigned step) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * step + 7);
  return b;
}

void Write(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::remove(file);  // a new file: truncating one makes the file system write it out
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out));
}

constexpr WORD kIds[] = {KpxMsg::VerifyUpdate,   KpxMsg::UpdateBios,     KpxMsg::UpdateApplication,
                         KpxMsg::UpdateBlockAck, KpxMsg::UpdateBlockNak, KpxMsg::UpdateEnd,
                         0x1234};

WORD WordAt(const Bytes& m, std::size_t at) { return static_cast<WORD>(m[at] | (m[at + 1] << 8)); }

// The blocks of each download (numbered from 0 again) must be one image from its start.
void CheckBlocks(const std::vector<Bytes>& received, const Bytes& bios, const Bytes& application) {
  Bytes sent;
  WORD expected = 0;
  auto check_download = [&] {
    const bool of_bios = sent.size() <= bios.size() && std::equal(sent.begin(), sent.end(), bios.begin());
    const bool of_application =
        sent.size() <= application.size() && std::equal(sent.begin(), sent.end(), application.begin());
    Check(of_bios || of_application);
  };
  for (const Bytes& m : received) {
    Check(m.size() >= kKpxHeaderSize);
    KpxMessage message;
    std::memcpy(message.Data(), m.data(), std::min(m.size(), kKpxMessageSize));
    if (message.GetId() != KpxMsg::UpdateBlock) continue;
    const std::size_t length = message.GetLength();
    Check(length >= 2 && length - 2 <= UpdateSession::kMaxBlockSize && m.size() >= kKpxHeaderSize + length);
    const WORD counter = WordAt(m, kKpxHeaderSize);
    if (counter == 0) {
      check_download();
      sent.clear();
      expected = 0;
    }
    Check(counter == expected++);
    sent.insert(sent.end(), m.begin() + kKpxHeaderSize + 2, m.begin() + kKpxHeaderSize + length);
  }
  check_download();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Setting& s = Shared();
  const WORD first = data[0] & 1 ? KpxMsg::UpdateApplication : KpxMsg::UpdateBios;
  const WORD block_size = static_cast<WORD>(data[1] | (data[2] << 8));
  const Bytes bios = Image(data[3] * 13u % 2500, 1), application = Image(data[3] * 29u % 2500, 3);
  Write(s.bios, bios);
  Write(s.application, application);

  bool asked[2] = {first == KpxMsg::UpdateBios, first == KpxMsg::UpdateApplication};
  {
    std::lock_guard lock(s.board.mutex);
    s.board.script.clear();
    s.board.next = 0;
    s.board.received.clear();
    for (std::size_t at = 4; at < size;) {
      const std::uint8_t kind = data[at++] % 8;
      const std::size_t length = at < size ? data[at++] : 0;
      const std::size_t n = std::min(length, size - at);
      if (kind == 7) {  // shorter than a header
        s.board.script.emplace_back(data + at, data + at + std::min<std::size_t>(n, kKpxHeaderSize - 1));
      } else {
        KpxMessage m(kIds[kind]);
        std::memcpy(m.Payload(0), data + at, n);
        m.SetLength(static_cast<WORD>(n));
        s.board.script.emplace_back(m.Data(), m.Data() + kKpxHeaderSize + n);
        asked[0] = asked[0] || kIds[kind] == KpxMsg::UpdateBios;
        asked[1] = asked[1] || kIds[kind] == KpxMsg::UpdateApplication;
      }
      at += n;
    }
  }

  KpxMessage request(first);
  request.SetWord(0, block_size);
  request.SetLength(2);
  const int threads = fuzzing::Threads();
  int result = 0;
  {
    BoardDeviceFile reader, writer;
    reader.Open("\\\\.\\FUZZKPX", 1, -1);
    writer.Open("\\\\.\\FUZZKPX", 0, -1);
    UpdateSession session;
    session.SetAnswerWait(5);  // the board's script is all there: silence is the end of it
    result = session.RunUpdate(reader, writer, request);
  }
  Check(s.sessions.wait_none() && fuzzing::WaitForThreadsAtMost(threads));
  Check(result == -1 || (result == KpxMsg::UpdateBios && asked[0]) || (result == KpxMsg::UpdateApplication && asked[1]));
  std::lock_guard lock(s.board.mutex);
  CheckBlocks(s.board.received, bios, application);
  return 0;
}
