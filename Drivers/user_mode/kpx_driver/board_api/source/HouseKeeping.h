// The housekeeping thread: one in each process that attached while the board device existed.
// They all wait on the system-wide mutex "KPX_HOUSE_MUTANT"; the one that holds it serves the
// misc queue for the whole system and never gives it back, so another takes over only when its
// process (or the thread) ends. It sets the board up (8193: the thresholds from the registry,
// the host state, the host information, the date and the time), answers the board's text
// requests from the library's string table (23), queues a set-up on request (4095) and probes
// the board (8196).
#pragma once
#include "ThreadManager.h"
#include "plat/types.h"

inline constexpr const char* kHouseMutex = "KPX_HOUSE_MUTANT";
inline constexpr const char* kThresholdKeyClass = "KPX Configuration";
inline constexpr int kThresholdCount = 18;

struct Threshold {
  const char* value;
  DWORD fallback;  // tenths of a degree Celsius (0 to 9), hundredths of a volt (10 to 17)
};
// In the registry's order, under the driver library's key.
extern const Threshold kThresholds[kThresholdCount];

// The thread routine; its argument is not used. Returns 0 when it ends.
DWORD KPXHouseKeeping(void* unused);
// Reads the 18 thresholds (writing the defaults of the new key or of each missing value back)
// and sends them to the board through `tm`: the rails (55), then the sensors (52). Never throws.
void ReadRegistry(ThreadManager& tm);
// Asks the board for its voltages; a board that does not answer is reset. Returns 0.
DWORD BoardProbeThread(void* unused);

// A threshold as the board takes it: v / 10 (indexes 0 to 9) or v / 100 (10 to 17).
float ThresholdValue(int index, DWORD value);
