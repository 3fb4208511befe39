#pragma once
// What the interface is told about a loaded plugin's extension surfaces:
// built from the plugin's own metadata plus one look into its directory for
// a web module ("typescript/dist/index.mjs"). Every key is always written
// (absent values as null).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/json/json.hpp>

#include "plugin_host/metadata.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins {

struct TypeScriptInfo {
  std::string entry;
  bool bundled = false;
  bool operator==(const TypeScriptInfo&) const = default;
  static constexpr auto json_record() {
    using json::field;
    return json::record<TypeScriptInfo>("TypeScriptInfo", field("entry", &TypeScriptInfo::entry),
                                        field("bundled", &TypeScriptInfo::bundled));
  }
};

struct NativeLibraryInfo {
  bool enabled = true;
  std::optional<std::string> lib_path;
  bool operator==(const NativeLibraryInfo&) const = default;
  static constexpr auto json_record() {
    using json::field;
    return json::record<NativeLibraryInfo>("NativeLibraryInfo", field("enabled", &NativeLibraryInfo::enabled),
                                           field("lib_path", &NativeLibraryInfo::lib_path, Presence::optional));
  }
};

struct PluginExtensionManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<PluginCapabilities> capabilities;
  std::optional<PluginI18nConfig> i18n;
  std::optional<PluginExtensions> extensions;
  std::optional<RemoteCommandProxyDeclaration> remote_command_proxy;
  std::optional<TypeScriptInfo> typescript;
  std::optional<NativeLibraryInfo> native_lib;
  bool operator==(const PluginExtensionManifest&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginExtensionManifest;
    return json::record<S>(
        "PluginExtensionManifest", field("id", &S::id), field("name", &S::name), field("version", &S::version),
        field("description", &S::description, Presence::optional),
        field("author", &S::author, Presence::optional),
        field("capabilities", &S::capabilities, Presence::optional),
        field("i18n", &S::i18n, Presence::optional), field("extensions", &S::extensions, Presence::optional),
        field("remoteCommandProxy", &S::remote_command_proxy, Presence::optional).named("remote_command_proxy"),
        field("typescript", &S::typescript, Presence::optional),
        field("nativeLib", &S::native_lib, Presence::optional).named("native_lib"));
  }

  /// Takes the metadata over; the application data directory locates the
  /// plugin's directory ("plugins"/id). Without it there is no web module.
  [[nodiscard]] static PluginExtensionManifest from_metadata(
      PluginMetadata metadata, const Result<std::filesystem::path, std::string>& app_data_dir);
  [[nodiscard]] static PluginExtensionManifest from_metadata(PluginMetadata metadata, const shell::AppHandle& app);

  [[nodiscard]] Result<json::Json, json::Error> to_value() const;
  /// Compact JSON text.
  [[nodiscard]] Result<std::string, json::Error> to_json_bytes() const;
};

/// A JSON array of compact manifests.
[[nodiscard]] Result<std::string, json::Error> manifests_to_json(const std::vector<PluginExtensionManifest>& list);

}  // namespace vorn::plugins
