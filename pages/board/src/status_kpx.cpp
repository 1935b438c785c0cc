/*
 * Fetches the board's state record and turns it into labelled list lines. Opening and refreshing
 * both go through LoadStatus, which picks the console session or the legacy pipe by the session's
 * mode and passes the record to FillStatusList. Each failure goes through Fail, whose FALSE
 * travels back to the window as the sign to close.
 */
#include "status_kpx.h"

#include <cstring>

#include "legacy_requests.h"
#include "plat/ui.h"

namespace cfgkpx {

// Slots are not in display order: the first line reads slot 23. An entry left out would leave a
// null label, which FillStatusList cannot append to.
const StatusLine kStatusLines[kKpxStateSlots] = {
    {"Server Name:\t", 23},
    {"System Date:\t", 4},
    {"System Time:\t", 5},
    {"Battery Status:\t", 1},
    {"Power Source:\t", 2},
    {"Power Mode:\t", 3},
    {"BVX Hardware:\t", 6},
    {"BVX OS Version:\t", 7},
    {"BVX BIOS Version:\t", 8},
    {"BVX Restart Code:\t", 0},
    {"Server OS:\t", 9},
    {"Server Reset:\t", 10},
    {"Server Power Control:\t", 11},
    {"Server System Management Interrupt:\t", 12},
    {"Server I2C Support:\t", 13},
    {"Server Line Power Status:\t", 14},
    {"Server Keyboard Lock:\t", 15},
    {"Server Non-Maskable Interrupt:\t", 16},
    {"Server 3.3 Volts:\t", 17},
    {"Server Secure Mode:\t", 18},
    {"Server Cabinet Door Open:\t", 19},
    {"Server OS Version:\t", 20},
    {"Server Agent Version:\t", 22},
    {"Server BIOS Version:\t", 21},
};

StatusKPX::StatusKPX(plat::Controls& controls, const BoardSession& session)
    : controls_(controls),
      user_(session.user_name),
      password_(session.password),
      machine_(session.machine),
      mode_(session.mode),
      console_(session.console) {}

BOOL StatusKPX::OnInitDialog() { return LoadStatus(); }

// Filling only appends, so the old lines must go first.
BOOL StatusKPX::OnRefresh() {
  controls_.clearLines(status_id::kList);
  return LoadStatus();
}

BOOL StatusKPX::Fail(const char* text) {
  plat::MessageBox(controls_.window(), text, "ERROR", plat::MB_OK | plat::MB_ICONEXCLAMATION);
  return FALSE;
}

BOOL StatusKPX::LoadStatus() {
  if (mode_ == MODE_MODEM) {
    KpxStateRecord record = {};
    if (!KpxConsoleGetKpxState(console_, &record)) return Fail("Unable to get status");
    FillStatusList(record);
    return TRUE;
  }
  LegacyRecord request;
  request.code = LEGACY_GET_BOARD_STATE;
  SetTextField(request, 1, user_);
  SetTextField(request, 2, password_);
  LegacyStateReply reply;
  // A failed call and a refusal by the server (nonzero status) get different messages; the state
  // is read only after both checks.
  if (!CallLegacyPipe(machine_, request, &reply, sizeof reply)) return Fail("Unable to get status (Cannot connect).");
  if (reply.status != 0) return Fail("Unable to get status.");
  FillStatusList(reply.state);
  return TRUE;
}

// The length is bounded because a value filling its whole slot may have no NUL.
void StatusKPX::FillStatusList(const KpxStateRecord& record) {
  for (const StatusLine& line : kStatusLines) {
    const char* slot = record.slots[line.slot];
    controls_.addLine(status_id::kList, line.label + std::string(slot, strnlen(slot, kKpxStateSlotSize)));
  }
}

}  // namespace cfgkpx
