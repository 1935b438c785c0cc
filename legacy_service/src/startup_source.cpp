#include "plat/types.h"

extern "C" {
// The start-up source: "Zarvel" on this machine, opened first thing by the program. The
// shutdown and its countdown write their events through it.
HANDLE ghZrvEventSource = nullptr;
}
