#pragma once
// The package inspection commands (module
// `plugins::commands::install::staging`, log target
// "Vorn::plugins::commands::install::staging"): file metadata, the package
// preview, digests and their checks, the manifest of a package, and the
// files the page saves into the temporary plugin folder.
//
// Every command but the deletion runs its file work (writing, reading,
// extracting, hashing) on the runtime's blocking pool, never on the thread
// that delivers the request; the `*_blocking` bodies are that work and
// answer the same. Failures are plain message texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_store/manifest.hpp"

namespace vorn::plugins::commands::install {

using StagingReply = Result<plugin_api::JsonValue, std::string>;

/// The verification of a package that carries no digest record.
inline constexpr std::string_view kNoSignatureMessage = "No signature provided. This plugin has not been verified.";

/// {"size", "is_file", "is_dir"}, following links.
[[nodiscard]] StagingReply file_metadata_blocking(const std::string& path);
/// {"manifest", "verification", "file_size"}, read without extracting.
[[nodiscard]] StagingReply build_plugin_preview(const std::string& plugin_path);
[[nodiscard]] StagingReply calculate_plugin_hash_blocking(const std::string& plugin_path);
[[nodiscard]] StagingReply verify_plugin_signature_blocking(const std::string& plugin_path,
                                                            const std::optional<PluginSignature>& signature);
[[nodiscard]] StagingReply verify_plugin_from_path_blocking(const std::string& plugin_path);
[[nodiscard]] StagingReply extract_plugin_manifest_blocking(const std::string& plugin_path);

/// Writes `data` to a new file "{secs}-{n}-{file_name}" of the temporary
/// plugin folder and answers its path; a name that is not one plain file
/// name is refused and nothing is written.
[[nodiscard]] StagingReply save_temp_plugin_file_blocking(const std::string& file_name,
                                                          const std::vector<std::uint8_t>& data);

// The command bodies.
[[nodiscard]] rt::Awaitable<StagingReply> get_file_metadata(std::string path);
/// A failed preview task answers "Plugin preview failed: {}".
[[nodiscard]] rt::Awaitable<StagingReply> get_plugin_preview_info(std::string plugin_path);
[[nodiscard]] rt::Awaitable<StagingReply> calculate_plugin_hash(std::string plugin_path);
[[nodiscard]] rt::Awaitable<StagingReply> verify_plugin_signature(std::string plugin_path,
                                                                  std::optional<PluginSignature> signature);
[[nodiscard]] rt::Awaitable<StagingReply> verify_plugin_from_path(std::string plugin_path);
[[nodiscard]] rt::Awaitable<StagingReply> extract_plugin_manifest(std::string plugin_path);
[[nodiscard]] rt::Awaitable<StagingReply> save_temp_plugin_file(std::string file_name,
                                                                std::vector<std::uint8_t> file_data);
/// Removes a file of the temporary plugin folder (a path outside it is
/// refused; a missing file counts as removed) and answers null. A single
/// unlink: synchronous.
[[nodiscard]] StagingReply delete_temp_plugin_file(const std::string& file_path);

}  // namespace vorn::plugins::commands::install
