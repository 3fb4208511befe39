/*
 * Turns the metadata of loaded plugins into JSON manifests and reads single text files from plugin
 * directories. The manifest path gathers metadata under the registry lock, converts it, and
 * serialises after unlocking. Both file readers check caller-supplied pieces with
 * is_confined_piece before joining them to a directory, then share read_text, which bounds the
 * size and insists on UTF-8. Failures come back as error text, and one manifest that cannot be
 * converted fails the whole reply.
 */
#include "plugin_host/commands/extensions_fs.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <vorn/json/debug.hpp>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "commands/byte_budget.hpp"
#include "commands/read_file_base64.hpp"
#include "plugin_host/context.hpp"
#include "plugin_store/plugin_id.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kExtensionsFsLog("Vorn::plugins::commands::extensions_fs");
namespace fs = std::filesystem;

// Extension files are small; the bound keeps a huge file from the GTK thread.
constexpr std::uint64_t kMaxExtensionFileBytes = 64ull << 20;

Result<std::string> read_text(const fs::path& path) {
  // One file at a time on the GTK thread: its own bound is the whole budget.
  vorn::commands::ByteBudget budget(kMaxExtensionFileBytes);
  auto lease = budget.lease();
  VORN_TRY(std::string bytes, vorn::commands::read_regular_file(path.string(), kMaxExtensionFileBytes, lease));
  // The text ends up in a JSON string, which has to be UTF-8, so other bytes are refused here
  // rather than when the value is serialised.
  if (!vorn::utf8::is_valid(bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

#ifdef VORN_DEV_PLUGINS_DIR
std::optional<fs::path> dev_plugins_dir() { return fs::path(VORN_DEV_PLUGINS_DIR); }
#else
std::optional<fs::path> dev_plugins_dir() { return std::nullopt; }
#endif
}  // namespace

// The check is lexical and never touches the disk. Only a whole component equal to ".." counts:
// "a/../b" is refused although it would stay inside, while "a..b" and an empty piece pass.
bool is_confined_piece(const std::string& piece) {
  // A std::string can carry a NUL, but a C path string ends at it, so the name opened would differ
  // from the one checked.
  if (piece.find('\0') != std::string::npos) return false;
  const fs::path p(piece);
  // Joining an absolute path with operator/ replaces the left side, which would drop the plugin
  // directory altogether.
  if (p.is_absolute() || p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

std::vector<PluginExtensionManifest> build_extension_manifests(std::vector<PluginMetadata> metadata,
                                                               const shell::AppHandle& app) {
  std::vector<PluginExtensionManifest> out;
  out.reserve(metadata.size());
  for (auto& meta : metadata) {
    kExtensionsFsLog.info("📦 Building manifest for plugin: {}", meta.id);
    kExtensionsFsLog.info("  Extensions: {}", json::debug_text(meta.extensions));
    // The metadata is moved away here, so whatever is logged from it has to come earlier.
    auto manifest = PluginExtensionManifest::from_metadata(std::move(meta), app);
    kExtensionsFsLog.info("  Manifest: {}", json::debug_text(manifest));
    out.push_back(std::move(manifest));
  }
  return out;
}

rt::Awaitable<Result<plugin_api::JsonValue, std::string>> get_plugin_extension_manifests(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<shell::AppHandle> app) {
  auto guard = co_await registry->lock();
  std::vector<PluginMetadata> metadata;
  for (const auto& id : guard->list_loaded_plugin_ids()) {
    // An id without metadata is skipped silently, so the reply can hold fewer entries than the
    // list of loaded ids.
    if (auto meta = guard->plugin_metadata(id)) metadata.push_back(std::move(*meta));
  }
  auto manifests = build_extension_manifests(std::move(metadata), *app);
  kExtensionsFsLog.info("📦 Sending {} plugin extension manifests to frontend", manifests.size());
  // Serialising needs only the local manifests, so the registry is released first.
  guard.unlock();
  plugin_api::JsonValue out = plugin_api::JsonValue::array();
  for (const auto& m : manifests) {
    auto value = m.to_value();
    if (!value) co_return fail(value.error().text());
    out.push_back(std::move(*value));
  }
  co_return out;
}

Result<plugin_api::JsonValue, std::string> read_plugin_translation(std::string plugin_id,
                                                                   std::string translations_path, std::string locale,
                                                                   std::string ns, shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return fail(ok.error());
  const std::string not_found = fmt::format("Translation not found: {}/{}/{}", plugin_id, locale, ns);
  if (!is_confined_piece(translations_path) || !is_confined_piece(locale) || !is_confined_piece(ns)) {
    return fail(not_found);
  }
  const std::string file_name = ns + ".json";
  if (auto dev = dev_plugins_dir()) {
    // Any failure in the development tree, be it a missing file or invalid UTF-8, falls through to
    // the installed copy.
    if (auto text = read_text(*dev / plugin_id / translations_path / locale / file_name)) {
      return plugin_api::JsonValue(std::move(*text));
    }
  }
  VORN_TRY(fs::path dir, plugin_install_dir(app, plugin_id));
  auto text = read_text(dir / translations_path / locale / file_name);
  // The read error is dropped in favour of the same text a refused piece gets;
  // read_plugin_extension_code passes its read error on instead.
  if (!text) return fail(not_found);
  return plugin_api::JsonValue(std::move(*text));
}

Result<plugin_api::JsonValue, std::string> read_plugin_extension_code(std::string plugin_id, std::string entry,
                                                                      shell::AppHandle& app) {
  VORN_TRY(fs::path dir, plugin_install_dir(app, plugin_id));
  if (!is_confined_piece(entry)) {
    return fail(fmt::format("Failed to read plugin extension: {}",
                            "entry must be a relative path inside the plugin directory"));
  }
  const fs::path path = dir / entry;
  kExtensionsFsLog.debug("📖 Reading plugin extension code: {} from {}", plugin_id, path.string());
  auto text = read_text(path);
  if (!text) return fail(fmt::format("Failed to read plugin extension: {}", text.error()));
  return plugin_api::JsonValue(std::move(*text));
}

}  // namespace vorn::plugins::commands
