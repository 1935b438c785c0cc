/*
 * Keeps an adjustable clock for the process: a millisecond tick count and a wall time, both worked
 * out from the steady clock. Each reading takes the real time elapsed since a stored origin,
 * multiplies it by the scale and adds the value the clock had at that origin. Changing the scale
 * or the tick therefore means moving the origin too. All of this state sits in one object behind
 * one mutex, while sleeps and deadlines go the other way and divide by the scale.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "plat/clock.h"

namespace plat {

namespace {

using steady = std::chrono::steady_clock;

struct ClockState {
  std::mutex mutex;
  double scale = 1.0;
  steady::time_point origin = steady::now();
  double tick_at_origin = 0;  // clock milliseconds at origin
  // A wall time set by a test: its milliseconds since the epoch at wall_origin, moved on by
  // wall_step at each reading.
  bool wall_set = false;
  steady::time_point wall_origin;
  double wall_at_origin = 0;
  double wall_step = 0;
};

// Built on first use and never destroyed, so threads still running at exit can read the clock. The
// environment is read only then; later changes to it have no effect.
ClockState& state() {
  static ClockState* s = [] {
    auto* st = new ClockState;
    if (const char* env = std::getenv("ZARVEL_CLOCK_SCALE")) {
      double v = std::strtod(env, nullptr);
      // Text that is no number parses as 0, so it leaves the scale at 1.0, as zero and negative
      // values do.
      if (v > 0) st->scale = v;
    }
    if (const char* env = std::getenv("ZARVEL_TICK_START")) {
      // Base 0 lets the start be given in decimal, in hex with 0x or in octal with a leading 0.
      st->tick_at_origin = static_cast<double>(std::strtoul(env, nullptr, 0));
    } else {
      st->tick_at_origin = static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(st->origin.time_since_epoch()).count());
    }
    return st;
  }();
  return *s;
}

// Takes no lock itself: the caller must hold the mutex, so that origin, start value and scale
// belong together.
double clock_ms_now(ClockState& s) {
  double real_ms = std::chrono::duration<double, std::milli>(steady::now() - s.origin).count();
  return s.tick_at_origin + real_ms * s.scale;
}

}  // namespace

DWORD GetTickCount() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Goes through 64 bits because converting a double too large for DWORD is undefined; the mask
  // then makes the count wrap, so 4294967301 ms reads as 5.
  return static_cast<DWORD>(static_cast<std::uint64_t>(clock_ms_now(s)) & 0xFFFFFFFFu);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(clock::real_duration(milliseconds));
}

namespace clock {

void set_scale(double new_scale) {
  if (new_scale <= 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The current tick must be taken under the old scale before the origin moves, or the clock would
  // jump. With tick 1000 at the origin and scale 1, a change to 10 after 500 real ms stores 1500;
  // 10 real ms later the tick reads 1600.
  double now = clock_ms_now(s);
  steady::time_point real_now = steady::now();
  if (s.wall_set) {  // a set wall time goes on from where it is
    s.wall_at_origin += std::chrono::duration<double, std::milli>(real_now - s.wall_origin).count() * s.scale;
    s.wall_origin = real_now;
  }
  s.origin = real_now;
  s.tick_at_origin = now;
  s.scale = new_scale;
}

double scale() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.scale;
}

void set_tick(DWORD tick) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.origin = steady::now();
  s.tick_at_origin = tick;
}

// Turns clock milliseconds into real time: 1000 ms at scale 4 is 250 real ms. It locks the mutex
// through scale(), so it must not be called with that mutex held.
steady::duration real_duration(DWORD milliseconds) {
  if (milliseconds == INFINITE) return steady::duration::max();
  double sc = scale();
  return std::chrono::duration_cast<steady::duration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(milliseconds) / sc));
}

steady::time_point deadline(DWORD milliseconds) {
  // Returned directly, since adding the maximum duration to the present would overflow.
  if (milliseconds == INFINITE) return steady::time_point::max();
  return steady::now() + real_duration(milliseconds);
}

void set_wall(std::chrono::system_clock::time_point now, std::chrono::milliseconds step) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.wall_set = true;
  s.wall_origin = steady::now();
  s.wall_at_origin = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  s.wall_step = static_cast<double>(step.count());
}

void clear_wall() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.wall_set = false;
}

std::chrono::system_clock::time_point wall_now() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.wall_set) return std::chrono::system_clock::now();
  double real_ms = std::chrono::duration<double, std::milli>(steady::now() - s.wall_origin).count();
  double ms = s.wall_at_origin + real_ms * s.scale;
  // The step counts from the next reading on: with a step of 10, the first returns the set time
  // plus the time elapsed, the second 10 ms more than elapsed time alone gives.
  s.wall_at_origin += s.wall_step;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::milli>(ms)));
}

}  // namespace clock
}  // namespace plat
