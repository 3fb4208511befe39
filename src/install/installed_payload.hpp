#pragma once
// Looks into an installed plugin directory: its library, its kept previous
// version and the API version its manifest states. Read only; never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::plugins {

/// The host this build runs on (its platform descriptor): platform "linux",
/// arch "x64", key "linux-x64" (the "identifier" a manifest's platform must
/// equal).
struct HostPlatform {
  std::string platform;
  std::string arch;
  std::string key;
};
[[nodiscard]] HostPlatform host_platform();

/// True when dir/".previous" is a directory holding at least one readable entry.
[[nodiscard]] bool has_previous_payload(const std::filesystem::path& plugin_dir);

/// dir/"plugin.so" when it is a regular file (a symbolic link to one counts).
[[nodiscard]] std::optional<std::filesystem::path> canonical_library_path(const std::filesystem::path& plugin_dir);

struct Stamp;
/// dir/"manifest.json" read as a Stamp; none when the file is missing,
/// unreadable or not a valid Stamp.
[[nodiscard]] std::optional<Stamp> read_installed_stamp(const std::filesystem::path& plugin_dir);
/// The stamp's plugin_api_version; none without a stamp or such a field.
[[nodiscard]] std::optional<std::uint32_t> read_installed_api_version(const std::filesystem::path& plugin_dir);

/// Path equality component by component, ignoring empty and "." parts, so
/// a trailing or doubled separator makes no difference.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Read lexically, `target` names one plain entry directly inside
/// `plugins_dir`: that entry (without a trailing separator, which would make
/// the system follow a link). None otherwise, or when the name is "." or
/// "..". Checked before a path from stored data is renamed or removed.
[[nodiscard]] std::optional<std::filesystem::path> plugin_dir_entry(const std::filesystem::path& plugins_dir,
                                                                    const std::filesystem::path& target);

/// The whole content of a file, or the system's error text.
[[nodiscard]] std::optional<std::string> read_file_text(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace vorn::plugins
