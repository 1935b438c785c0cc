// StatusKPX (dialog 433): the board's state report, 24 "label\tvalue" lines, from the server's
// legacy pipe (network mode) or the page's console session (modem mode). Any failure is reported
// and ends the dialog.
#pragma once
#include <string>

#include "KpxConsole.h"
#include "board_session.h"
#include "plat/controls.h"
#include "plat/types.h"

namespace cfgkpx {

namespace status_id {
inline constexpr int kList = 1060;
inline constexpr int kRefresh = 1059;
}  // namespace status_id

// One tab stop of the list, in dialog template units.
inline constexpr int kStatusTabStop = 135;

struct StatusLine {
  const char* label;
  int slot;
};
// The report's lines in display order.
extern const StatusLine kStatusLines[kKpxStateSlots];

class StatusKPX {
 public:
  // Copies what it needs of the session; the console session stays the page's.
  StatusKPX(plat::Controls& controls, const BoardSession& session);

  // FALSE when the report could not be had: the failure was shown and the dialog ends with 0.
  BOOL OnInitDialog();
  BOOL OnRefresh();

  BOOL LoadStatus();
  void FillStatusList(const KpxStateRecord& record);

 private:
  BOOL Fail(const char* text);

  plat::Controls& controls_;
  std::string user_, password_, machine_;
  int mode_;
  KpxConsoleHandle console_;
};

}  // namespace cfgkpx
