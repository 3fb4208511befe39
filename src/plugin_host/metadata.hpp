/*
 * Declares the plugin metadata tree and, beside each type, the table that maps its members to JSON
 * keys. The same table serves reading and writing, so a key, its presence rule and its place in
 * the output are changed in one spot. Fields without a presence mark must be in the text,
 * defaulted ones keep the member's initial value when missing, and optional ones stay empty. The
 * root record owns all nested parts by value, and the dispatcher's summary is cut from it.
 */
#pragma once
// The record a native plugin reports about itself, and its parts.
//
// Read with the strict record rules (vorn/json): keys exact, unknown keys
// skipped, a repeated known key refused, nesting past 127 levels refused,
// nothing but white space after the value. Written in field order, members
// marked "only when present" left out when they hold nothing.
//
//   auto meta = vorn::plugins::read_plugin_metadata(text);   // Result<PluginMetadata, json::Error>
//   nlohmann::ordered_json j = vorn::plugins::metadata_to_value(*meta);
//   std::string dbg = vorn::json::debug_text(*meta);          // for log lines

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/json/json.hpp>
#include <vorn/plugin_api/plugin_api.hpp>

// The type belongs to the plugin interface, so its table is a specialization here and not a member
// function. It must be declared before anything uses the JSON form of the type, which is why it
// stands above the metadata records.
template <>
struct vorn::json::RecordOf<vorn::plugin_api::PluginCapabilities> {
  static constexpr auto def() {
    using S = vorn::plugin_api::PluginCapabilities;
    // Each flag may be missing on its own, so a plugin can list just the ones it wants to set.
    // Writing has no skip rule here, so all four flags appear in the output, the false ones too.
    return record<S>("PluginCapabilities",
                     field("providesDownloads", &S::provides_downloads, Presence::defaulted).named("provides_downloads"),
                     field("providesStreaming", &S::provides_streaming, Presence::defaulted).named("provides_streaming"),
                     field("providesSearch", &S::provides_search, Presence::defaulted).named("provides_search"),
                     field("providesCasting", &S::provides_casting, Presence::defaulted).named("provides_casting"));
  }
};

template <>
struct vorn::json::RecordOf<vorn::plugin_api::PluginSummary> {
  static constexpr auto def() {
    using S = vorn::plugin_api::PluginSummary;
    // Unlike in PluginMetadata, the capabilities carry no presence mark here, so a summary read
    // from JSON must contain them.
    return record<S>("PluginSummary", field("id", &S::id), field("name", &S::name), field("version", &S::version),
                     field("capabilities", &S::capabilities));
  }
};

namespace vorn::plugins {

using json::Emit;
using json::Presence;

// The capability flags and the loaded-plugin summary are the plugin
// interface's own types; their JSON form is declared here.
using plugin_api::PluginCapabilities;
using plugin_api::PluginSummary;

struct PluginI18nConfig {
  // The trailing underscore avoids the C++ keyword; the JSON key is plain "namespace".
  std::string namespace_;
  std::optional<std::string> translations_path;
  bool operator==(const PluginI18nConfig&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginI18nConfig;
    return json::record<S>("PluginI18nConfig", field("namespace", &S::namespace_),
                           field("translationsPath", &S::translations_path, Presence::optional, Emit::skip_if_absent)
                               .named("translations_path"));
  }
};

// Both members have defaults, so an empty object is a valid declaration: {} reads as disabled with
// no local commands and is written back as {"enabled":false}, the empty list being left out.
struct RemoteCommandProxyDeclaration {
  bool enabled = false;
  std::vector<std::string> local_commands;
  bool operator==(const RemoteCommandProxyDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = RemoteCommandProxyDeclaration;
    return json::record<S>(
        "RemoteCommandProxyDeclaration", field("enabled", &S::enabled, Presence::defaulted),
        field("localCommands", &S::local_commands, Presence::defaulted, Emit::skip_if_empty).named("local_commands"));
  }
};

struct ComponentSlotDeclaration {
  std::string id;
  std::string slot;
  std::string export_name;
  // Empty means the plugin gave no priority, which stays distinct from an explicit 0: the first is
  // left out on writing, the second is written.
  std::optional<std::int32_t> priority;
  bool operator==(const ComponentSlotDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = ComponentSlotDeclaration;
    return json::record<S>("ComponentSlotDeclaration", field("id", &S::id), field("slot", &S::slot),
                           field("exportName", &S::export_name).named("export_name"),
                           field("priority", &S::priority, Presence::optional, Emit::skip_if_absent));
  }
};

struct RouteDeclaration {
  std::string id;
  std::string path;
  std::string export_name;
  // Holds three states: true, false and not given. The record does not turn a missing value into
  // false, so code using it has to choose what missing means.
  std::optional<bool> exact;
  std::optional<std::string> layout;
  bool operator==(const RouteDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = RouteDeclaration;
    return json::record<S>("RouteDeclaration", field("id", &S::id), field("path", &S::path),
                           field("exportName", &S::export_name).named("export_name"),
                           field("exact", &S::exact, Presence::optional, Emit::skip_if_absent),
                           field("layout", &S::layout, Presence::optional, Emit::skip_if_absent));
  }
};

// One navigation entry, which may hold further entries of the same type. Only id, label and path
// are required, at every depth.
struct NavigationDeclaration {
  std::string id;
  std::string label;
  std::optional<std::string> label_key;
  std::string path;
  std::optional<std::string> icon;
  std::optional<std::string> position;
  std::optional<std::int32_t> priority;
  // The type is still incomplete here; std::vector allows that as an element type, while a direct
  // std::optional of the entry would not compile. An empty list is not the same as no list:
  // "children": [] is kept and written back, a missing key stays missing.
  std::optional<std::vector<NavigationDeclaration>> children;
  bool operator==(const NavigationDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = NavigationDeclaration;
    // The reader's limit of 127 levels also bounds this recursion. Counting objects and arrays, a
    // top entry sits at level 4 (metadata, extensions, navigation list, entry) and each generation
    // of children adds 2, so the 62nd generation is at level 126 and a 63rd, at 128, is refused.
    return json::record<S>(
        "NavigationDeclaration", field("id", &S::id), field("label", &S::label),
        field("labelKey", &S::label_key, Presence::optional, Emit::skip_if_absent).named("label_key"),
        field("path", &S::path), field("icon", &S::icon, Presence::optional, Emit::skip_if_absent),
        field("position", &S::position, Presence::optional, Emit::skip_if_absent),
        field("priority", &S::priority, Presence::optional, Emit::skip_if_absent),
        field("children", &S::children, Presence::optional, Emit::skip_if_absent));
  }
};

struct SettingsDeclaration {
  // Required, but read as free text: no list of permitted modes is declared here, so an unknown
  // one passes the reader and must be handled where the mode is used.
  std::string mode;
  std::optional<std::string> export_name;
  std::optional<json::Json> schema;  // any JSON the plugin gave, kept as is
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> slug;
  bool operator==(const SettingsDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = SettingsDeclaration;
    // Only the mode is enforced. Export name and schema are independent optionals, so a record may
    // carry either, both or neither, whatever the mode says.
    return json::record<S>(
        "SettingsDeclaration", field("mode", &S::mode),
        field("exportName", &S::export_name, Presence::optional, Emit::skip_if_absent).named("export_name"),
        field("schema", &S::schema, Presence::optional, Emit::skip_if_absent),
        field("displayName", &S::display_name, Presence::optional, Emit::skip_if_absent).named("display_name"),
        field("description", &S::description, Presence::optional, Emit::skip_if_absent),
        field("slug", &S::slug, Presence::optional, Emit::skip_if_absent));
  }
};

struct FileHandlerDeclaration {
  std::vector<std::string> extensions;
  std::string description;
  std::string command;
  std::optional<std::string> icon;
  bool operator==(const FileHandlerDeclaration&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = FileHandlerDeclaration;
    // The extensions key has to be present, though nothing in this table demands that its list has
    // entries.
    return json::record<S>("FileHandlerDeclaration", field("extensions", &S::extensions),
                           field("description", &S::description), field("command", &S::command),
                           field("icon", &S::icon, Presence::optional, Emit::skip_if_absent));
  }
};

// Groups what a plugin adds to the interface. Each part is optional by itself, so "extensions": {}
// gives a present record with five empty members, which is written back as {} and compares unequal
// to metadata without extensions.
struct PluginExtensions {
  std::optional<std::vector<ComponentSlotDeclaration>> component_slots;
  std::optional<std::vector<RouteDeclaration>> routes;
  std::optional<std::vector<NavigationDeclaration>> navigation;
  std::optional<SettingsDeclaration> settings;
  std::optional<std::vector<FileHandlerDeclaration>> file_handlers;
  bool operator==(const PluginExtensions&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginExtensions;
    return json::record<S>(
        "PluginExtensions",
        field("componentSlots", &S::component_slots, Presence::optional, Emit::skip_if_absent)
            .named("component_slots"),
        field("routes", &S::routes, Presence::optional, Emit::skip_if_absent),
        field("navigation", &S::navigation, Presence::optional, Emit::skip_if_absent),
        field("settings", &S::settings, Presence::optional, Emit::skip_if_absent),
        field("fileHandlers", &S::file_handlers, Presence::optional, Emit::skip_if_absent).named("file_handlers"));
  }
};

// The root record. The smallest accepted text has the five strings id, name, version, description
// and author; they may be empty as far as this table goes.
struct PluginMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  PluginCapabilities capabilities;
  std::optional<PluginI18nConfig> i18n;
  std::optional<PluginExtensions> extensions;
  std::optional<RemoteCommandProxyDeclaration> remote_command_proxy;
  std::vector<std::string> platforms;
  // Compares member by member through all nested records, so a missing optional and a present but
  // empty one count as different.
  bool operator==(const PluginMetadata&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginMetadata;
    // Capabilities and platforms may be missing on reading but have no skip rule, so the minimal
    // text gains both keys when written back, platforms as []. The proxy key is snake_case, unlike
    // the other multi-word keys: "remoteCommandProxy" would be skipped as unknown and leave the
    // member empty.
    return json::record<S>(
        "PluginMetadata", field("id", &S::id), field("name", &S::name), field("version", &S::version),
        field("description", &S::description), field("author", &S::author),
        field("capabilities", &S::capabilities, Presence::defaulted),
        field("i18n", &S::i18n, Presence::optional, Emit::skip_if_absent),
        field("extensions", &S::extensions, Presence::optional, Emit::skip_if_absent),
        field("remote_command_proxy", &S::remote_command_proxy, Presence::optional, Emit::skip_if_absent),
        field("platforms", &S::platforms, Presence::defaulted));
  }
};

/// The summary the dispatcher lists for a loaded plugin.
[[nodiscard]] inline PluginSummary summary_of(const PluginMetadata& m) {
  // Positional initialization: the first three values are all strings, so a changed order could
  // still compile and swap them.
  return PluginSummary{m.id, m.name, m.version, m.capabilities};
}

/// Reads the metadata a plugin returned as JSON text (one value, nesting below 128 levels).
[[nodiscard]] Result<PluginMetadata, json::Error> read_plugin_metadata(std::string_view text);
/// The metadata as a JSON object (cannot fail for a record read from JSON).
[[nodiscard]] json::Json metadata_to_value(const PluginMetadata& m);

}  // namespace vorn::plugins
