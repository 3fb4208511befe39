#pragma once
// The plugin API and minimum-application-version gate of the install
// commands (module `plugins::commands::install::version_gate`, log target
// "Vorn::plugins::commands::install::version_gate", warnings), with the
// strict semantic-version reading it uses. Pure functions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/base/semver.hpp>

#include "install/commands/errors.hpp"
#include "plugin_store/manifest.hpp"

namespace vorn::plugins::commands::install {

// The semantic-version reading, shared with the rest of the program.
using vorn::compare_semver;
using vorn::parse_semver;
using vorn::SemVer;
using vorn::semver_text;

/// Refuses a package built for another plugin API or needing a newer
/// application than `running_app_version`.
[[nodiscard]] Result<void, InstallError> check_app_version_gate(const PluginManifest& manifest,
                                                                std::string_view running_app_version);

}  // namespace vorn::plugins::commands::install
