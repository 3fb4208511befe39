#pragma once
// Opening one plugin library through its C entry (log target
// "Vorn::plugins::registry::ffi_load"), on its own "vorn-plugin-dlopen"
// thread, and the checks made around it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>

#include "plugin_host/context.hpp"
#include "plugin_host/registry/load_claim.hpp"
#include "plugin_host/registry/plugin_instance.hpp"

namespace vorn::plugins {
class PluginStore;
}

namespace vorn::plugins::registry {

inline constexpr std::string_view kBareEntrySymbol = "vorn_plugin_interface";
/// The OS keeps the first 15 bytes ("vorn-plugin-dlo"); logs keep it whole.
inline constexpr std::string_view kLoadThreadName = "vorn-plugin-dlopen";

/// What a successful open hands to the caller. Destroying it destroys the
/// commands, removes the instance's event handlers and destroys the instance
/// (through its own destructor, as a refused load) before the library is
/// closed.
struct LoadedPlugin {
  LoadClaim claim;  // first member: released after the instance is gone
  std::string id;
  std::vector<plugin_api::PluginCommand> commands;
  std::filesystem::path library_path;
  std::unique_ptr<PluginInstance> instance;  // instance, destroy, library handle, cell

  LoadedPlugin() = default;
  LoadedPlugin(LoadedPlugin&&) noexcept = default;
  LoadedPlugin& operator=(LoadedPlugin&&) noexcept = default;
  ~LoadedPlugin();
};

using LoadResult = Result<LoadedPlugin, plugin_api::PluginError>;

/// Admits the plugin id the metadata names, before the instance is created
/// (PluginRegistry::claim_for_load); runs on the load thread.
using AdmitPlugin = std::function<Result<LoadClaim, plugin_api::PluginError>(const std::string& plugin_id)>;

/// The loader's job: the library, the path handed to the dynamic loader (the
/// library path itself on this platform), the root context, and the check of
/// the id (none: every valid id is admitted).
struct LoadJob {
  std::filesystem::path library_path;
  std::filesystem::path open_path;
  PluginContext host_context;
  AdmitPlugin admit;
};

/// "vorn_plugin_interface_<dir>_plugin" for the library's parent directory
/// name with '-' replaced by '_' (empty when there is none or it is not
/// UTF-8).
[[nodiscard]] std::string suffixed_entry_symbol(const std::filesystem::path& library_path);

/// Opens the library, checks the entry record and the metadata, asks `admit`
/// about the id (a refusal is returned as it stands, before create), creates
/// and initialises the instance and collects its commands. Every failure
/// closes the library again. Runs on the calling thread; touches the
/// registry only through `admit`.
[[nodiscard]] LoadResult open_plugin_library(const std::filesystem::path& library_path,
                                             const std::filesystem::path& open_path, PluginContext host_context,
                                             const AdmitPlugin& admit = {});

/// Runs open_plugin_library on a new thread "vorn-plugin-dlopen" (default
/// stack) and joins it. Call it from a blocking-pool worker.
[[nodiscard]] LoadResult run_on_dlopen_thread(LoadJob job);

/// Success when nothing is stamped or 6 is; otherwise the version-mismatch text.
[[nodiscard]] Result<void, std::string> check_stamped_api_version(std::optional<std::uint32_t> stamped);

/// The plugin's active directory when its ".previous" subdirectory holds at
/// least one entry; none when the store does not know the plugin.
[[nodiscard]] std::optional<std::filesystem::path> previous_payload_path(const PluginStore& store,
                                                                         std::string_view plugin_id);

/// "Plugin API version mismatch: host expects 6, plugin has <n>. ..."
[[nodiscard]] std::string api_version_mismatch_text(std::uint32_t found);

}  // namespace vorn::plugins::registry
