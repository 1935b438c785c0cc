// The shared-memory snapshot "ZARV_SHARED_MEM_BLK": 4096 bytes, of which 20 little-endian u32
// words are used, for programs outside the system to read. Each word is written with one
// aligned 32-bit store, so a reader sees it either old or new.
#pragma once
#include <array>
#include <cstddef>

#include "plat/types.h"

namespace legacy {

inline constexpr const char* kSharedMemoryName = "ZARV_SHARED_MEM_BLK";
inline constexpr const char* kRefreshEventName = "SharedMemEvent";
inline constexpr DWORD kSharedMemorySize = 4096;
inline constexpr DWORD kSnapshotBytes = 80;  // the used words; start-up zeroes them
inline constexpr DWORD kRefreshMilliseconds = 120000;

// Byte offsets of the words.
enum SnapshotWord : DWORD {
  kSuppliesPresent = 4,   // number of power supplies present (worker at start)
  kUpsStatus = 8,         // UPS status at start
  kWaitingForAc = 12,     // 1 while the service waits for AC power to return
  kChannel7 = 16,
  kStarted = 20,          // 1 from start-up on
  kChannel5 = 24,
  kChannel6 = 28,         // CMOS battery (hundredths of a volt) on the Tessel driver, +5 V on a board
  kPowerSwitchOn = 32,    // 1; 0 while a power-switch shutdown countdown is shown
  kSecuritySwitch = 36,   // 1 or 0
  kTemperatureF = 44,     // channel 4 in whole degrees Fahrenheit times 10
  kTemperature = 48,      // channel 4, tenths of a degree Celsius
  kPlus5 = 52,            // channel 0
  kChannel1 = 56,
  kPlus12 = 60,           // channel 2
  kMinus12 = 64,          // channel 3
  kChannel13 = 68,
  kChannel14 = 72,
  kMinus5 = 76,           // channel 16
};

struct ChannelWord {
  DWORD channel;
  DWORD offset;
};
// The channels the refresher reads, in its reading order, and the word each one goes to.
inline constexpr std::array<ChannelWord, 11> kRefreshedChannels{{{0, kPlus5},
                                                                 {1, kChannel1},
                                                                 {16, kMinus5},
                                                                 {2, kPlus12},
                                                                 {3, kMinus12},
                                                                 {4, kTemperature},
                                                                 {5, kChannel5},
                                                                 {6, kChannel6},
                                                                 {7, kChannel7},
                                                                 {13, kChannel13},
                                                                 {14, kChannel14}}};

// Creates (or opens) the mapping and maps it; zeroes the used words and sets the words at 32
// and 20 to 1. The boxes of a failure are shown here; false then.
bool CreateSnapshot();
// Uses an existing view (tests); nullptr detaches.
void AttachSnapshot(void* view);

// One word of the snapshot (no effect and 0 before the snapshot exists).
void SetSharedWord(DWORD offset, DWORD value);
DWORD SharedWord(DWORD offset);

// The Fahrenheit word for a channel-4 reading in tenths of a degree Celsius: the reading taken
// as a signed number, f = reading x 0.1 x 1.8 + 32, 0 when f is negative, cut to a whole number
// and times 10.
DWORD FahrenheitTimesTen(DWORD reading);

// Reads every refreshed channel once into the snapshot (a failed read stores 0).
void RefreshSnapshot(HANDLE driver);

// The refresher thread: a full read, then one after every 120 s or whenever "SharedMemEvent"
// is set.
DWORD SharedMemThread(void*);

}  // namespace legacy
