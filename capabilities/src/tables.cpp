/*
 * Combines permission manifests and the named capabilities into the tables that hold the resolved
 * commands. The manifests are read first because resolving needs them; a name without a capability
 * is an error.
 */
#include "vorn/capabilities/tables.hpp"

#include <fmt/format.h>

#include "vorn/base/panic.hpp"

namespace vorn::capabilities {

Result<CapabilityTables, std::string> build_capability_tables_from(
    std::span<const ConfigFile> files, const std::vector<std::string>& capability_names) {
  CapabilityTables tables;
  VORN_TRY(tables.manifests, read_permission_manifests(files));
  VORN_TRY(auto capabilities, read_capabilities(files));
  // Points into `capabilities`, which must stay alive and unchanged until the command table is
  // resolved.
  std::vector<const Capability*> in_force;
  for (const auto& name : capability_names) {
    auto it = capabilities.find(name);
    if (it == capabilities.end()) return fail(fmt::format("capability {} not found", name));
    in_force.push_back(&it->second);
  }
  VORN_TRY(tables.command_table, resolve_command_table(tables.manifests, in_force));
  return tables;
}

CapabilityTables build_capability_tables() {
  auto tables = build_capability_tables_from(embedded_config_files(), default_capability_names());
  if (!tables) panic("invalid compiled-in capability configuration: " + tables.error());
  return std::move(*tables);
}

const CapabilityTables& capability_tables() {
  // Built on the first call; C++ makes concurrent first callers wait for that one initialisation.
  static const CapabilityTables tables = build_capability_tables();
  return tables;
}

}  // namespace vorn::capabilities
