#pragma once
// Load order of plugins: every plugin after the plugins it depends on
// (store dependencies plus fixed first-party rules); otherwise ascending
// byte order; plugins on or behind a dependency cycle last, in input order.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plugins {

class PluginStore;

/// Dependencies of a plugin id, or null when the id has no store entry.
using DependencyLookup = std::function<const std::vector<std::string>*(std::string_view id)>;

void resolve_plugin_load_order(std::vector<std::string>& ids, const DependencyLookup& dependencies_of);
void resolve_plugin_load_order(std::vector<std::string>& ids, const PluginStore& store);

}  // namespace vorn::plugins
