// The legacy request pipe server on "\\.\pipe\QorZarv". The worker starts its thread; the
// requests themselves are served by the pipe server unit, which is not part of this program yet,
// so for now the thread ends at once and the pipe does not exist.
#pragma once
#include "plat/types.h"

namespace legacy {

inline constexpr const char* kLegacyPipeName = "\\\\.\\pipe\\QorZarv";

// The server's thread routine.
DWORD LegacyRequestServer(void*);

}  // namespace legacy
