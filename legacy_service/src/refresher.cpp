/*
 * Keeps the shared-memory snapshot current from a thread with its own driver handle. Each round
 * reads the listed channels in order, stores the values and then waits for the named event or the
 * timeout.
 */
#include "ZarvApi.h"
#include "msglib/servers.h"
#include "plat/sync.h"
#include "plat/ui.h"
#include "snapshot.h"

namespace legacy {

void RefreshSnapshot(HANDLE driver) {
  for (const ChannelWord& c : kRefreshedChannels) {
    DWORD value = 0;
    if (!ZarvDvrGetDvm(driver, c.channel, &value)) value = 0;
    SetSharedWord(c.offset, value);
    // Channel 4 feeds two words. A failed read counts as 0 degrees Celsius and so puts 320 in the
    // Fahrenheit word.
    if (c.channel == 4) SetSharedWord(kTemperatureF, FahrenheitTimesTen(value));
  }
}

DWORD SharedMemThread(void*) {
  plat::SECURITY_ATTRIBUTES attributes;
  if (GetPipeSecurityAttributes(&attributes) != 0) return 1;
  // Auto-reset, so one signal releases one wait; a newly made event starts set, so the first wait
  // returns at once.
  HANDLE refresh = plat::CreateEvent(&attributes, FALSE, TRUE, kRefreshEventName);
  if (refresh == nullptr) return 1;
  HANDLE driver = ZarvDvrOpen();
  if (driver == plat::INVALID_HANDLE_VALUE) {
    plat::MessageBox(nullptr, "Bad ZarvDvrOpen", "SharedMemThread", plat::MB_OK | plat::MB_ICONERROR);
    return 1;
  }
  for (;;) {
    RefreshSnapshot(driver);
    // Set (by anyone who may open it) or timed out: either way the next full read.
    plat::WaitForSingleObject(refresh, kRefreshMilliseconds);
  }
}

}  // namespace legacy
