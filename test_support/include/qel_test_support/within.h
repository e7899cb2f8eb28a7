// Bounded polling for tests: whether a condition comes to hold before a limit
// that only a hang exceeds.
#pragma once

#include <chrono>
#include <thread>

namespace qel_test {

// Polls done every 2 ms until it holds (true) or the limit passes (false).
template <typename F>
bool Within(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qel_test
