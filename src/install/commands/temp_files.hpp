#pragma once
// The temporary plugin folder (module `plugins::commands::install`): where
// the marketplace download writes its package and where the page's picked
// files are saved before they are inspected or installed.
//
// The folder is "vorn-plugins" inside the packages' private parent (see
// `extraction_parent`: mode 0700, owner checked), so no other user can
// see, replace or link into its files. Every file is created exclusively
// (O_EXCL|O_NOFOLLOW, mode 0600) under a name no other file of this folder
// has held in this second: "{secs}-{n}-{suffix}", where n counts up in this
// process and skips names another process took; a suffix too long for one
// file name is shortened, keeping its extension. The folder's path is
// always absolute, even when TMPDIR is not. Any thread; no lock is held
// across file work.

#include <filesystem>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/base/syscall.hpp>

namespace vorn::plugins::commands::install {

/// The folder, created when missing; refused as the private parent is.
[[nodiscard]] Result<std::filesystem::path, std::string> temp_plugin_folder();

/// A file just created for the caller, open for writing.
struct TempPluginFile {
  std::filesystem::path path;
  UniqueFd fd;
};

/// Creates "{secs}-{n}-{suffix}" in the folder. `suffix` is one plain file
/// name (see `check_temp_file_name`).
[[nodiscard]] Result<TempPluginFile, std::string> create_temp_plugin_file(std::string_view suffix);

/// The marketplace download's two names: the partial file, created here,
/// and the name it is moved to once complete ("{secs}-{n}-marketplace.vpz"
/// and that with ".part"), chosen so that neither exists.
struct DownloadFiles {
  TempPluginFile partial;
  std::filesystem::path finished;
};
[[nodiscard]] Result<DownloadFiles, std::string> create_download_files();

/// Moves the complete partial file to its finished name, never over a file
/// that is already there.
[[nodiscard]] Result<void, std::string> finish_download_file(const DownloadFiles& files);

/// A name from the page must be one plain file name: not empty, not "." or
/// "..", no "/" and no NUL. Refused with "Invalid file name: '{}'".
[[nodiscard]] Result<void, std::string> check_temp_file_name(std::string_view name);

/// Whether `path` lies inside the folder: compared component by component
/// after it is made absolute, holding no ".." component.
[[nodiscard]] bool inside_temp_plugin_folder(const std::filesystem::path& path,
                                             const std::filesystem::path& folder);

/// Removes what a killed marketplace download left behind (its partial
/// and its finished file); files the page saved stay until it deletes them.
/// At start, before any download. Failures are logged.
void remove_leftover_download_files();

}  // namespace vorn::plugins::commands::install
