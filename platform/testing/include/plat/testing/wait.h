// The tests' bounded wait for a condition another thread or process brings about.
#pragma once
#include <chrono>
#include <thread>

namespace plat::testkit {

// Looks every few milliseconds until done() holds; false once `milliseconds` have passed.
template <class F>
bool wait_for(F done, int milliseconds = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace plat::testkit
