// Start-up and service control of VltZrvSr2, which runs only as the service "Zarvel".
#pragma once
#include "plat/types.h"

namespace legacy {

inline constexpr const char* kServiceName = "Zarvel";
inline constexpr DWORD kStatusWaitHint = 500;

// The program's entry: the start-up source, the snapshot, the configuration, the logger, then the
// service dispatcher. Returns 0 in every case.
int LegacyWinMain();

void LegacyServiceMain(DWORD argc, char** argv);
void LegacyServiceCtrlHandler(DWORD control);
// SetServiceStatus with the service's record; a failure posts 0xE0000018.
void LegacyReportStatus(DWORD state, DWORD check_point, DWORD wait_hint);

}  // namespace legacy
