#include <cstdio>
#include <cstdlib>

#include "service_start.h"

int main() {
  int result = legacy::LegacyWinMain();
  // Worker threads may still be inside the board API: end without static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(result);
}
