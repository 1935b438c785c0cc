// SIGTERM and SIGINT of the process, handled in one place. Whoever needs to hear of them (the
// service dispatcher: STOP; a message box waiting for a person: close) subscribes the write end
// of a pipe, and each signal writes one byte to every subscriber that asked for it, so one
// listener never takes a signal away from another. While nobody listens to a signal it has the
// disposition the process gave it before the first subscription (by default: the process ends).
#pragma once

namespace plat::termination {

inline constexpr unsigned kTerminate = 1;  // SIGTERM
inline constexpr unsigned kInterrupt = 2;  // SIGINT

// Subscribes `fd` (non-blocking, so a full pipe never blocks the handler) to `signals`; each
// signal writes `byte` to it. Returns a token for unsubscribe, or -1 when the table is full or
// `signals` names none.
int subscribe(int fd, char byte, unsigned signals);
// Once it returns, no handler writes to the descriptor any more: it may be closed.
void unsubscribe(int token);

}  // namespace plat::termination
