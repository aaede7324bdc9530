#pragma once

// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace support {

// Asks `ready` every few milliseconds until it answers true (then true) or
// `limit` has passed (then false, after one last look).
template <class Predicate>
bool WaitFor(Predicate&& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

}  // namespace support
