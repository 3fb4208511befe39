#pragma once
// The capability tables of the program: the manifests and the allowed command
// table, built together once from the compiled-in configuration.
//
// The shell's capability seam (vorn::shell::CapabilityCheck) is served by
// vorn/capabilities/shell_check.hpp:
//   vorn::shell::CapabilityCheck vorn::capabilities::make_shell_capability_check();
// which checks each call with
//   Result<ScopeGrant, std::string> CommandAuthority::check(const CallSite&, std::string_view command)
// (CallSite: window label, web-view label, whether the page is the
// application's own, page URL) and answers "Command {} not allowed by ACL".

#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/capabilities/command_table.hpp"
#include "vorn/capabilities/manifest.hpp"

namespace vorn::capabilities {

/// The capabilities the application configuration puts in force.
inline const std::vector<std::string>& default_capability_names() {
  static const std::vector<std::string> names{"default"};
  return names;
}

struct CapabilityTables {
  ManifestTable manifests;
  AllowedCommandTable command_table;
};

/// Builds both tables from `files` with the named capabilities in force.
[[nodiscard]] Result<CapabilityTables, std::string> build_capability_tables_from(
    std::span<const ConfigFile> files, const std::vector<std::string>& capability_names);

/// Builds both tables from the compiled-in configuration with the capability
/// "default" in force. Panics if that configuration is invalid (a build
/// defect the tests catch).
[[nodiscard]] CapabilityTables build_capability_tables();

/// The process's tables: built at the first call (thread-safe), then shared
/// and never changed.
[[nodiscard]] const CapabilityTables& capability_tables();

}  // namespace vorn::capabilities
