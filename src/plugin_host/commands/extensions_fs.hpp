#pragma once
// Files of a plugin's web extension (log target
// "Vorn::plugins::commands::extensions_fs"): the extension manifests of the
// loaded plugins, and the text of one translation or extension code file.
//
// Caller-supplied path pieces are confined below the plugin's directory: an
// absolute piece, a ".." component or a NUL byte is refused. Files are opened
// without blocking and read only when regular (a FIFO put in place must not
// hang the GTK thread). The development tree is consulted for translations
// only in development builds.

#include <memory>
#include <string>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_store/extension_manifest.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands {

/// One manifest per metadata entry, in order, each logged.
[[nodiscard]] std::vector<PluginExtensionManifest> build_extension_manifests(std::vector<PluginMetadata> metadata,
                                                                             const shell::AppHandle& app);

/// The manifests of every loaded plugin, built under the registry lock.
[[nodiscard]] rt::Awaitable<Result<plugin_api::JsonValue, std::string>> get_plugin_extension_manifests(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<shell::AppHandle> app);

/// True when `piece` is relative, holds no ".." component and no NUL.
[[nodiscard]] bool is_confined_piece(const std::string& piece);

[[nodiscard]] Result<plugin_api::JsonValue, std::string> read_plugin_translation(std::string plugin_id,
                                                                                 std::string translations_path,
                                                                                 std::string locale,
                                                                                 std::string ns,
                                                                                 shell::AppHandle& app);
[[nodiscard]] Result<plugin_api::JsonValue, std::string> read_plugin_extension_code(std::string plugin_id,
                                                                                    std::string entry,
                                                                                    shell::AppHandle& app);

}  // namespace vorn::plugins::commands
