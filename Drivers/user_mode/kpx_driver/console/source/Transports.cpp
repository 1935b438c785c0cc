// The transports of the console API's sessions.
#include <new>

#include "ModemPipeTransport.h"
#include "kpxproto.h"

ConsoleTransport* CreateTransport(int type) {
  // The local board device (0) is not part of this build yet.
  if (type == 2) return new (std::nothrow) ModemPipeTransport;
  return nullptr;
}
