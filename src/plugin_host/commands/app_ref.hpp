#pragma once
// The application handle as the shared handle that tasks outliving a
// command take along. The application lives until the process ends, so the
// handle owns nothing.

#include <memory>

#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins::commands {

[[nodiscard]] inline std::shared_ptr<shell::AppHandle> app_ref(shell::AppHandle& app) {
  return std::shared_ptr<shell::AppHandle>(std::shared_ptr<void>(), &app);
}

}  // namespace vorn::plugins::commands
