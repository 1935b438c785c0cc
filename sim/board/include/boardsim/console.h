// Where the board's text console plugs into the board simulator. The board carries console link
// packets in board messages: 22 from the host (one packet, or the attention byte 0x8A) and 60 to
// the host. A console firmware installed with Board::set_console sees every 22 and answers
// through the link; without one, 22 is only recorded.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

// What the console firmware may do with the board.
class ConsoleLink {
 public:
  virtual ~ConsoleLink() = default;
  // Queues one message 60 carrying `packet` (at most 1000 bytes) to the host. Safe from any
  // thread, also from inside ConsoleFirmware::from_host.
  virtual void send_to_host(std::span<const std::uint8_t> packet) = 0;
};

class ConsoleFirmware {
 public:
  virtual ~ConsoleFirmware() = default;
  // One message 22 from the host: its payload (used length). Called on a device thread with no
  // board lock held; it must not block for long.
  virtual void from_host(std::span<const std::uint8_t> packet, ConsoleLink& link) = 0;
  // The board was reset: every console session ends.
  virtual void reset() {}
  // The board's user records (messages 16 and 18): the password the board keeps for a user, or
  // nothing for a user it has no record of. Board::set_console hands its records over before the
  // console is installed; the lookup takes the board's lock, so the board never calls the console
  // while it holds that lock.
  using UserRecords = std::function<std::optional<std::string>(const std::string& user)>;
  virtual void set_user_records(UserRecords records) { (void)records; }
  // A control command for the console ("console WORDS..." of the board's CLI, without the word
  // "console"): the answer text, "ok ..." or "error ...".
  virtual std::string control(const std::vector<std::string>& words) {
    (void)words;
    return "error the console has no commands\n";
  }
  // Lines for the board's "show" (each ending in "\n").
  virtual std::string show() const { return ""; }
};

}  // namespace boardsim
