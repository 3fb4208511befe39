#pragma once
// Exit-time shutdown of every loaded plugin (log target "Vorn::shutdown").

#include <memory>

#include <vorn/runtime/awaitable.hpp>

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::lifecycle {

/// Locks the registry (managed state) for the whole pass and calls
/// PluginRegistry::shutdown_all. Without a registry it only logs.
[[nodiscard]] rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::lifecycle
