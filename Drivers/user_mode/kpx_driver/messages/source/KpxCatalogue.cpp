// Which request the board answers with which reply, and the catalogue of message ids.
#include <algorithm>
#include <array>

#include "KpxMessage.h"

// Holds two independent lookups on message ids. ExpectedReply maps a request to the id of the
// reply that answers it, and KpxFindMessage finds the row of a constant table that describes an
// id's direction and meaning. The table is not consulted for pairing, so a new request that has a
// reply needs both a case here and a row there. Both lookups report an unknown id by their result,
// 0 or null, and neither throws.
WORD ExpectedReply(WORD request_id) {
  switch (request_id) {
    // Adding and deleting share one reply id, so the reply's id alone does not tell which of the
    // two requests it answers. The same holds for the user and command pairs below.
    case KpxMsg::AddStatusItem:
    case KpxMsg::DeleteStatusItems:
      return KpxMsg::StatusItemReply;
    case KpxMsg::AgentAlert:
      return KpxMsg::AgentAlertReply;
    case KpxMsg::AddUser:
    case KpxMsg::DeleteUser:
      return KpxMsg::UserReply;
    // The closing step of an update session is answered like a plain command. Its sibling ids in
    // the session get no pairing here and fall to the default.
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
    // 0 means that no reply is paired with the id. That covers messages the host sends without a
    // paired answer, such as BeginUpdate or TextReply, as well as ids that are replies themselves
    // and unknown ones.
    default:
      return 0;
  }
}

namespace {

using D = KpxDirection;
// Makes a row for a single id by using it as both ends of the range. A row that spans several ids,
// like the update session, has to be written out as a KpxCatalogueEntry.
constexpr KpxCatalogueEntry entry(WORD id, D direction, const char* meaning) { return {id, id, direction, meaning}; }

// In id order.
constexpr std::array kCatalogue{
    entry(1, D::None, "checked conversion only"),
    entry(KpxMsg::AddStatusItem, D::ToBoard, "add status item"),
    entry(3, D::None, "checked conversion only"),
    entry(KpxMsg::AgentAlert, D::ToBoard, "agent alert"),
    entry(KpxMsg::AgentAlertReply, D::FromBoard, "agent alert reply"),
    entry(KpxMsg::LoginReply, D::FromBoard, "reply to 31"),
    entry(KpxMsg::BeginUpdate, D::ToBoard, "begin update"),
    entry(KpxMsg::CommandReply, D::FromBoard, "reply to 19 and 138"),
    entry(KpxMsg::AddUser, D::ToBoard, "add or modify user"),
    entry(KpxMsg::DeleteStatusItems, D::ToBoard, "delete status items"),
    entry(KpxMsg::DeleteUser, D::ToBoard, "delete user"),
    entry(KpxMsg::Command, D::None, "known only to the pairing table"),
    entry(KpxMsg::ConsoleToBoard, D::ToBoard, "console packet for the board"),
    entry(KpxMsg::TextRequest, D::FromBoard, "text request"),
    entry(KpxMsg::ReadTemperatures, D::ToBoard, "read temperatures"),
    entry(KpxMsg::ReadVoltages, D::ToBoard, "read voltages"),
    entry(KpxMsg::Indication, D::FromBoard, "indication"),
    entry(KpxMsg::IndicationAck, D::ToBoard, "indication acknowledgement"),
    entry(KpxMsg::TextReply, D::ToBoard, "text reply"),
    entry(KpxMsg::Login, D::None, "known only to the pairing table"),
    entry(KpxMsg::SetRebootStatus, D::ToBoard, "set reboot status"),
    entry(KpxMsg::ClearRebootStatus, D::ToBoard, "clear reboot status"),
    entry(KpxMsg::RebootRequest, D::FromBoard, "reboot request"),
    entry(KpxMsg::HostInformation, D::ToBoard, "host information"),
    entry(KpxMsg::Date, D::ToBoard, "date"),
    entry(KpxMsg::HostState, D::ToBoard, "host state"),
    entry(KpxMsg::SetTemperatureThresholds, D::ToBoard, "set temperature thresholds"),
    entry(KpxMsg::TimeAndZone, D::ToBoard, "time and time zone"),
    entry(KpxMsg::SetVoltageThresholds, D::ToBoard, "set voltage thresholds"),
    entry(KpxMsg::StatusItemReply, D::FromBoard, "status item reply"),
    entry(KpxMsg::TemperatureReadings, D::FromBoard, "temperature readings"),
    entry(KpxMsg::ConsoleFromBoard, D::FromBoard, "console packet from the board"),
    entry(KpxMsg::UserReply, D::FromBoard, "user reply"),
    entry(KpxMsg::VerifyUpdate, D::FromBoard, "verify update"),
    entry(KpxMsg::VerifyAck, D::ToBoard, "verify acknowledgement"),
    entry(KpxMsg::VerifyRefusal, D::ToBoard, "verify refusal"),
    entry(KpxMsg::VoltageReadings, D::FromBoard, "voltage readings"),
    entry(KpxMsg::ReadStatusItems, D::ToBoard, "read status items"),
    entry(KpxMsg::StatusItems, D::FromBoard, "status items"),
    entry(KpxMsg::ReadTemperatureThresholds, D::ToBoard, "read temperature thresholds"),
    entry(KpxMsg::ReadVoltageThresholds, D::ToBoard, "read voltage thresholds"),
    entry(KpxMsg::TemperatureThresholds, D::FromBoard, "temperature thresholds"),
    entry(KpxMsg::VoltageThresholds, D::FromBoard, "voltage thresholds"),
    entry(KpxMsg::UpdateBios, D::FromBoard, "update request (BIOS)"),
    entry(KpxMsg::UpdateApplication, D::FromBoard, "update request (application)"),
    KpxCatalogueEntry{KpxMsg::UpdateAbort, KpxMsg::UpdateLast, D::Both, "update session"},
    entry(KpxMsg::ReinitializeRequest, D::FromBoard, "request to re-initialise"),
    entry(KpxMsg::ForwardedEvent, D::Internal, "forwarded event"),
    entry(KpxMsg::Reinitialize, D::Internal, "re-initialise from the registry"),
    entry(KpxMsg::MiscNotification, D::FromBoard, "misc notification"),
    entry(KpxMsg::WakeConsole, D::Internal, "wake the console reader"),
    entry(KpxMsg::ProbeBoard, D::Internal, "probe the board"),
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run and may
// be kept by the caller.
std::span<const KpxCatalogueEntry> KpxCatalogue() { return kCatalogue; }

// Returns a pointer into the table, which the caller must not free, or null for an id that no row
// covers.
const KpxCatalogueEntry* KpxFindMessage(WORD id) {
  // Both ends of a range count as inside. The scan is linear and takes the first row that matches,
  // so ranges must not overlap, or the later row would be hidden for the shared ids.
  auto it = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                         [id](const KpxCatalogueEntry& e) { return e.first_id <= id && id <= e.last_id; });
  return it == kCatalogue.end() ? nullptr : &*it;
}
