#pragma once
// Taking the registry's lock on a command path without suspending.
//
// Command paths hold the lock only to take a route, so a few tries, the
// thread yielded between them, usually get it; a task suspended on the lock
// and resumed by its holder costs far more, and under many callers that
// resumption is where their time went.

#include <optional>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::registry {

/// Tries this many times before giving up.
inline constexpr int kBriefLockAttempts = 64;

/// The lock, or nothing after kBriefLockAttempts failed tries (the caller
/// then awaits it). Any thread.
[[nodiscard]] std::optional<SharedPluginRegistry::Guard> try_lock_briefly(SharedPluginRegistry& registry);

}  // namespace vorn::plugins::registry
