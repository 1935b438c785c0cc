// A process holding a thread manager, scripted line by line on stdin:
//   request ID   -> "reply ID" (the reply, or the request itself when none is paired) or "failed"
//   quit         -> ends (destroying the thread manager)
// It prints "ready PID" once its thread manager exists.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ThreadManager.h"

int main() {
  auto manager = std::make_unique<ThreadManager>(10000, ThreadManager::kWriterFile);
  std::cout << "ready " << getpid() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "request") {
      int id = 0;
      words >> id;
      KpxMessage record(static_cast<WORD>(id));
      try {
        manager->SendRequest(record);
        std::cout << "reply " << record.GetId() << std::endl;
      } catch (const Exception&) {
        std::cout << "failed" << std::endl;
      }
    } else if (command == "quit") {
      break;
    }
  }
  manager.reset();
  return 0;
}
