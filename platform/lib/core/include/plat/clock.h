// One injectable clock for tick counts, sleeps, timed waits and timers.
// The clock runs at `scale` times real time (ZARVEL_CLOCK_SCALE, default 1), and the tick count
// starts at ZARVEL_TICK_START (default: real milliseconds since boot) so that wrap-around can be
// tested. Timed waits everywhere in the layer convert their time-outs through real_duration().
#pragma once
#include <chrono>
#include <cstdint>

#include "plat/types.h"

namespace plat {

DWORD GetTickCount();
void Sleep(DWORD milliseconds);

namespace clock {
// Sets the scale for this process (tests); 1.0 is real time, 1000 runs 15 s in 15 ms.
void set_scale(double scale);
double scale();
// Sets the tick count's value now (tests of wrap-around).
void set_tick(DWORD tick);
// Real duration of `milliseconds` of clock time (INFINITE stays "forever": duration::max()).
std::chrono::steady_clock::duration real_duration(DWORD milliseconds);
// Real deadline `milliseconds` of clock time from now (INFINITE -> time_point::max()).
std::chrono::steady_clock::time_point deadline(DWORD milliseconds);
}  // namespace clock

}  // namespace plat
