#include "legacy_pipe.h"

namespace legacy {

// The seam where the legacy request pipe server plugs in; until it does, there is no pipe.
DWORD LegacyRequestServer(void*) { return 0; }

}  // namespace legacy
