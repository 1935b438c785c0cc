// The insertion strings of hardware events: number lists of masks and channel readings.
#pragma once
#include <string>

#include "plat/types.h"

namespace legacy {

inline constexpr int kSupplyBits = 5;
inline constexpr int kFanBits = 8;

// One blank, then "N  " for each set bit i (N = i + 1) among the low `bits` bits: mask 5 gives
// " 1  3  ", mask 0 gives " ".
std::string NumberList(DWORD mask, int bits);

// A reading of `channel` as text: hundredths for channels 0 to 3 and 5 to 7 ("3.05"), tenths for
// 4, 13 and 14 ("45.2", "-2.5" for a reading below zero), "?" for any other channel.
std::string ReadingText(DWORD channel, DWORD reading);

}  // namespace legacy
