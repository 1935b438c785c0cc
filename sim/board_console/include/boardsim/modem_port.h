// The board's serial port with its modem: console packets travel the telephone line as SLIP
// frames, the host's attention byte 0x8A arrives between frames, and a board that calls out
// first sends "krelle request\r".
//
// LineFraming turns line bytes into the console's payloads and packets into line bytes; the
// modem server simulator uses it for the boards it holds itself. ModemPort serves the line of a
// running board simulator at <root>/sim/<name>.line (a seqpacket socket), so the modem server
// simulator can put that board's console on one of its lines: one line at a time; the line's
// first byte says who called ('D': the host dialled the board, 'C': the board calls the host and
// announces itself), every later packet is line bytes. A line that ends ends the console's
// session, as a lost carrier does.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/console.h"
#include "dlserial.h"
#include "sim/socket_listener.h"

namespace boardsim {

class LineFraming {
 public:
  using Payload = std::function<void(const std::vector<BYTE>& payload)>;
  // Line bytes from the host: each attention (0x8A between frames) and each frame's packet.
  void FromLine(const BYTE* bytes, std::size_t count, const Payload& payload);
  // A packet of the console as line bytes (empty when it cannot be framed).
  static std::vector<BYTE> ToLine(const std::vector<BYTE>& packet);
  void Reset() { decoder_.Reset(); }

 private:
  SlipDecoder decoder_;
};

inline constexpr BYTE kLineDialled = 'D';
inline constexpr BYTE kLineCalling = 'C';

std::filesystem::path line_path(const std::filesystem::path& root, const std::string& name);

class ModemPort {
 public:
  ModemPort(const std::filesystem::path& root, const std::string& name, ConsoleFirmware& firmware);
  ~ModemPort() { Stop(); }
  ModemPort(const ModemPort&) = delete;
  ModemPort& operator=(const ModemPort&) = delete;

  // Ends the line and the port's thread; the firmware is not called after it. The firmware keeps
  // answering through the port's link until it goes, so the port must outlive it.
  void Stop();

 private:
  class Line : public ConsoleLink {
   public:
    void send_to_host(std::span<const std::uint8_t> packet) override;
    void SendRaw(const BYTE* bytes, std::size_t count);  // outside any frame
    void Attach(int fd);
    void Detach();

   private:
    std::mutex mutex_;
    int fd_ = -1;
  };

  void Run();
  void Serve(int fd);

  ConsoleFirmware& firmware_;
  Line line_;  // the console answers through it; it outlives the firmware's use of it
  sim::SocketListener listener_;
  std::thread thread_;
};

}  // namespace boardsim
