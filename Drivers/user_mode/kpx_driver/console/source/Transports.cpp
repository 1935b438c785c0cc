// The transports of the console API's sessions.
#include <new>

#include "LocalTransport.h"
#include "ModemPipeTransport.h"
#include "kpxproto.h"

ConsoleTransport* CreateTransport(int type) {
  if (type == 0) return new (std::nothrow) LocalTransport;
  if (type == 2) return new (std::nothrow) ModemPipeTransport;
  return nullptr;
}
