// Shared by the library's sources: the diagnostics of the counter build and payload storage.
#pragma once
#include <cstddef>

#include "plat/net.h"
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
// Starts WinSock (one reference) and creates a TCP stream socket. On failure the reference is
// released again and INVALID_SOCKET returned; the caller that gets a socket owns both.
plat::SOCKET OpenStreamSocket();
}  // namespace msglib::detail
