// Ctrinst: registers a performance counter DLL with the machine. It reads the DLL's service name
// from ".\ANYCount.ini" ([info] drivername), writes the service's Performance key ("Library",
// "Open", "Close", "Collect") and runs "unlodctr <name>" (when the key existed) and
// "lodctr ANYcount.ini" to load the counter names and help texts. "hide" anywhere in the command
// line (any case) asks nothing and shows no success box; errors are always shown.
#pragma once
#include <string>

#include "plat/types.h"

namespace ctrinst {

// How long each child program may run before it is ended (clock milliseconds).
inline constexpr DWORD kChildWaitMs = 30000;

// Exit codes.
inline constexpr int kSucceeded = 0;
inline constexpr int kFailed = 1;  // an error (shown in a box) or the re-install cancelled

// The service name ".\ANYCount.ini" gives ([info] drivername up to its first ".", the name
// without extension, so the key, "Library" and the command lines all name the same service);
// empty when there is none that can stand in a registry path and as one argument of a command
// line.
std::string DriverName();

// The program's entry: `command_line` without the program name.
int WinMain(HINSTANCE instance, HINSTANCE previous, char* command_line, int show);

}  // namespace ctrinst
