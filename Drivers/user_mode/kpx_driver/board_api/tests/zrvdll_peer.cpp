// A process that loads ZrvDLL (at start, as any host of the library does), scripted line by line
// on stdin:
//   open         -> "open ID" (the DriverType of the open) or "open failed ERROR"
//   events       -> reads events for ever, one "event KIND" line each ("event failed" ends it)
//   quit         -> ends normally (the library detaches)
//   quick        -> ends with a quick exit
// It prints "ready PID" once the library is attached (at its first call).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ZarvApi.h"

int main() {
  ZarvDvrGetLastError();
  std::cout << "ready " << getpid() << std::endl;
  HANDLE handle = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "open") {
      handle = ZarvDvrOpen();
      if (handle == reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
        std::cout << "open failed " << ZarvDvrGetLastError() << std::endl;
      else
        std::cout << "open " << ZarvDvrGetId() << std::endl;
    } else if (line == "events") {
      std::thread([handle] {
        for (;;) {
          ZarvEvent event{};
          if (!ZarvDvrGetEvent(handle, &event)) {
            std::cout << "event failed" << std::endl;
            return;
          }
          std::cout << "event " << event.kind << std::endl;
        }
      }).detach();
    } else if (line == "quit") {
      return 0;
    } else if (line == "quick") {
      std::quick_exit(0);
    }
  }
  return 0;
}
