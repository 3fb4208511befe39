#pragma once
// The generated application context: the fixed description of the
// application (names, version, the window "main", plugin configurations,
// icon, embedded interface files, start-up scripts, capability tables).

#include <string_view>

#include "vorn/shell/core/assets.hpp"
#include "vorn/shell/core/context.hpp"

namespace vorn::context {

inline constexpr std::string_view kProductName = "vorn";
inline constexpr std::string_view kVersion = "1.5.3";
inline constexpr std::string_view kIdentifier = "vorn.app";
/// The application's own URL scheme for deep links.
inline constexpr std::string_view kDeepLinkScheme = "vorn";

/// Assembles the context record around the embedded assets. Panics only when
/// the generated data is broken (the bridge script missing from the assets).
[[nodiscard]] shell::AppContext generate_context(const shell::EmbeddedAssets& assets);

}  // namespace vorn::context
