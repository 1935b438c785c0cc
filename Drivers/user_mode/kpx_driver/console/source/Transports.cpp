// The transports of the console API's sessions.
#include "kpxproto.h"

ConsoleTransport* CreateTransport(int type) {
  // The local board device (0) and the modem server's pipe (2) are not part of this build yet.
  (void)type;
  return nullptr;
}
