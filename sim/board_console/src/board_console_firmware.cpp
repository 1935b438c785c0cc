#include "boardsim/board_console_firmware.h"

namespace boardsim {

BoardConsoleFirmware::BoardConsoleFirmware(ConsoleBoardState state)
    : console_([this](const std::vector<BYTE>& packet) { Send(packet); }, std::move(state)) {}

void BoardConsoleFirmware::from_host(std::span<const std::uint8_t> packet, ConsoleLink& link) {
  {
    std::lock_guard hold(mutex_);
    link_ = &link;
  }
  console_.FromHost(packet.data(), packet.size());
}

// Before any message 22 there is nobody to talk to: what the console sends then is lost, as on a
// line nobody listens to.
void BoardConsoleFirmware::Send(const std::vector<BYTE>& packet) {
  ConsoleLink* link;
  {
    std::lock_guard hold(mutex_);
    link = link_;
  }
  if (link) link->send_to_host(packet);
}

}  // namespace boardsim
