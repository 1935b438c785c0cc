// Thread message queues and registered message ids. A thread gets its queue the first time it
// calls GetMessage or PeekMessage; until then posts to it fail with 1444, as they do for a thread
// that has not yet made its queue. A queue holds at most kQueueLimit messages (then 1816) and
// goes when its thread ends. GetMessage is a blocking point of the layer: a suspended thread
// parks there and a terminated one ends there.
#pragma once
#include <cstddef>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // tick count when it was posted
};

// A message id in 0xC000..0xFFFF, the same for the same name (compared ignoring case) for the
// life of the process. NULL or empty name -> 0 with 87; no ids left -> 0 with 8.
UINT RegisterWindowMessage(const char* name);

// Appends a message to the queue of thread `thread_id`. No such thread, or one that has no queue
// yet -> FALSE with 1444; queue full -> FALSE with 1816.
BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);

// Takes the calling thread's next message in posting order, waiting without a time-out (window
// and range filters are not supported: window must be NULL and the range 0, 0, else -1 with 87).
// WM_QUIT -> FALSE; any other message -> TRUE.
BOOL GetMessage(MSG* message, HWND window, UINT filter_min, UINT filter_max);
// Looks at the next message without waiting (PM_REMOVE takes it); FALSE when there is none.
BOOL PeekMessage(MSG* message, HWND window, UINT filter_min, UINT filter_max, UINT remove);

namespace thread_messages {
inline constexpr std::size_t kQueueLimit = 10000;
// Tests: the next `count` PostThreadMessage (or RegisterWindowMessage) calls of this process
// fail with `error`.
void inject_post_failures(int count, DWORD error);
void inject_register_failures(int count, DWORD error);
}  // namespace thread_messages

}  // namespace plat
