// install: the upgrade program, run from the installation source (its current directory). It
// asks through a numbered menu which kind of server or component to upgrade, stops the services,
// copies the deliverables into the installation directory (environment variable "Orvnt"), the
// system directory and its drivers directory, applies registry scripts with regini, expands the
// compressed driver library with expand, registers the monitoring service, runs Ctrinst and
// offers to restart services or to reboot.
#pragma once

namespace install {

// Exit codes.
inline constexpr int kDone = 0;
inline constexpr int kHalted = 1;  // no system or installation directory, an unsupported NT
                                   // version, a failed reboot, or the console's input ended

int run();

}  // namespace install
