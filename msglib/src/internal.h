// Shared by the library's sources: the diagnostics of the counter build and payload storage.
#pragma once
#include <cstddef>

#include "plat/types.h"

#ifdef ZRV_COUNTER_BUILD
#include "msglib/debug_print.h"
#define ZRV_DIAG(...) DebugPrint(__VA_ARGS__)
inline constexpr bool kZrvPauseBetweenTries = false;
#else
#define ZRV_DIAG(...) ((void)0)
inline constexpr bool kZrvPauseBetweenTries = true;
#endif

namespace msglib::detail {
// malloc, or NULL (also when a test asked for failures).
void* AllocatePayload(DWORD length);
}  // namespace msglib::detail
