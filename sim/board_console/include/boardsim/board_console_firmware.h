// The board's text console installed in the board simulator (Board::set_console): messages 22
// from the host go to a BoardConsole, and what it sends leaves as messages 60 through the board.
#pragma once
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "boardsim/board_console.h"
#include "boardsim/console.h"

namespace boardsim {

class BoardConsoleFirmware : public ConsoleFirmware {
 public:
  explicit BoardConsoleFirmware(ConsoleBoardState state = {});

  void from_host(std::span<const std::uint8_t> packet, ConsoleLink& link) override;
  void reset() override { console_.Reset(); }
  void set_user_records(UserRecords records) override { console_.SetUserRecords(std::move(records)); }
  std::string control(const std::vector<std::string>& words) override { return console_.Control(words); }
  std::string show() const override { return console_.Show(); }

  BoardConsole& console() { return console_; }

 private:
  void Send(const std::vector<BYTE>& packet);

  std::mutex mutex_;
  ConsoleLink* link_ = nullptr;  // the board that carried the last message 22; it outlives us
  BoardConsole console_;         // last: its worker, which sends, ends before the link goes
};

}  // namespace boardsim
