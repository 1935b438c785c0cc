// nt_objects_peer NAME: opens or creates the mutex NAME of the machine in ZARVEL_NET and
// ZARVEL_MACHINE; exits with 0, or with the Win32 error the wrapper threw.
#include "NT_Objects.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    NT_MUTAN mutex(argv[1], nullptr, FALSE);
  } catch (const NT_WIN32Exception& e) {
    return static_cast<int>(e.Code());
  }
  return 0;
}
