// One injectable clock for tick counts, sleeps, timed waits and timers, and the wall time.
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

// Wall time, what the local and system time of sysinfo report: real time until a test sets it.
// set_wall makes it `now` from this moment on, running at the clock's scale; with a step, every
// reading also moves it on by that much afterwards (so two readings in a row are `step` apart,
// which shows where code reads the time twice). clear_wall returns to real time.
void set_wall(std::chrono::system_clock::time_point now,
              std::chrono::milliseconds step = std::chrono::milliseconds(0));
void clear_wall();
std::chrono::system_clock::time_point wall_now();
}  // namespace clock

}  // namespace plat
