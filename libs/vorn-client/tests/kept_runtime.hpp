#pragma once
// Ending a test's runtime while its sessions' listeners may still be
// connecting on the network thread.

#include <memory>
#include <utility>
#include <vector>

#include "vorn/runtime/runtime.hpp"

namespace vorn::client_tests {

/// Stops `runtime` and keeps it for the life of the test program: a connect
/// the network thread finishes late still wakes its waiter through the
/// runtime, which must not be destroyed under that wake-up. The list is never
/// destroyed, not even by the program's exit, which can come while such a
/// connect is still finishing. Test thread only.
inline void retire_runtime(std::shared_ptr<rt::Runtime> runtime) {
  runtime->shutdown();
  static auto* kept = new std::vector<std::shared_ptr<rt::Runtime>>;
  kept->push_back(std::move(runtime));
}

}  // namespace vorn::client_tests
