/*
 * Turns a loaded plugin's metadata into the description the interface receives, and writes one or
 * many of them as JSON. Most values are moved straight across; the web module is found by a look
 * at the disk, and the native library entry is the same for every plugin.
 */
#include "plugin_store/extension_manifest.hpp"

#include <system_error>

#include <vorn/shell/core/app_handle.hpp>

namespace vorn::plugins {

namespace fs = std::filesystem;

PluginExtensionManifest PluginExtensionManifest::from_metadata(PluginMetadata m,
                                                               const Result<fs::path, std::string>& app_data_dir) {
  PluginExtensionManifest out;
  if (app_data_dir) {
    // The id is needed for this path, so the look at the disk has to stay ahead of the move that
    // empties it below.
    const fs::path module = *app_data_dir / "plugins" / m.id / "typescript" / "dist" / "index.mjs";
    // An error while looking leaves the status unknown, which counts as no web module rather than
    // failing the build.
    std::error_code ec;
    // Anything at that path counts (a dangling link too); nothing is read.
    if (fs::exists(fs::symlink_status(module, ec))) out.typescript = TypeScriptInfo{"typescript/dist/index.mjs", false};
  }
  out.id = std::move(m.id);
  out.name = std::move(m.name);
  out.version = std::move(m.version);
  out.description = std::move(m.description);
  out.author = std::move(m.author);
  out.capabilities = m.capabilities;
  out.i18n = std::move(m.i18n);
  out.extensions = std::move(m.extensions);
  out.remote_command_proxy = std::move(m.remote_command_proxy);
  out.native_lib = NativeLibraryInfo{true, std::nullopt};
  return out;
}

PluginExtensionManifest PluginExtensionManifest::from_metadata(PluginMetadata m, const shell::AppHandle& app) {
  return from_metadata(std::move(m), app.app_data_dir());
}

Result<json::Json, json::Error> PluginExtensionManifest::to_value() const { return json::to_value(*this); }

Result<std::string, json::Error> PluginExtensionManifest::to_json_bytes() const {
  return json::to_text(*this, json::Layout::compact);
}

Result<std::string, json::Error> manifests_to_json(const std::vector<PluginExtensionManifest>& list) {
  return json::to_text(list, json::Layout::compact);
}

}  // namespace vorn::plugins
