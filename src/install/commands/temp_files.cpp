#include "install/commands/temp_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <vorn/log/log.hpp>

#include "install/packaging.hpp"

namespace vorn::plugins::commands::install {

namespace fs = std::filesystem;

namespace {

const vorn::log::Logger kTempFilesLog("Vorn::plugins::commands::install");

constexpr std::string_view kFolderName = "vorn-plugins";
constexpr std::string_view kDownloadName = "marketplace.vpz";
constexpr std::string_view kPartialExtension = ".part";
// Names another process took in the same second are skipped; this many
// collisions in a row means something else is wrong.
constexpr int kMaxNameTries = 1000;

std::atomic<std::uint64_t> next_name_number{0};

std::int64_t unix_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// The longest file name the system takes.
constexpr std::size_t kMaxFileNameBytes = 255;

// `name` cut to `room` bytes at a character boundary, keeping its extension
// (from its last dot) when that leaves room for some of the rest.
std::string fitted_name(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string_view ext =
      dot != std::string_view::npos && dot > 0 && name.size() - dot < room ? name.substr(dot) : std::string_view();
  std::size_t cut = room - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out.append(ext);
  return out;
}

// "{secs}-{n}-{suffix}", the suffix shortened so that the whole is one file
// name the system takes.
std::string numbered_name(std::int64_t secs, std::string_view suffix) {
  std::string name = fmt::format("{}-{}-", secs, next_name_number.fetch_add(1));
  name += fitted_name(suffix, kMaxFileNameBytes - name.size());
  return name;
}

Result<UniqueFd, int> create_exclusive(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return vorn::fail(errno);
  return fd;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "{secs}-{n}-marketplace.vpz" and its partial name, as a download names them.
bool is_download_leftover(std::string_view name) {
  if (name.ends_with(kPartialExtension)) name.remove_suffix(kPartialExtension.size());
  if (!name.ends_with(kDownloadName)) return false;
  name.remove_suffix(kDownloadName.size());
  // What is left is "{secs}-{n}-".
  int dashes = 0;
  for (char c : name) {
    if (c == '-') {
      ++dashes;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dashes == 2 && name.ends_with('-') && !name.starts_with('-');
}

}  // namespace

Result<fs::path, std::string> temp_plugin_folder() {
  VORN_TRY(const fs::path parent, packaging::extraction_parent());
  // Absolute from here on: the saved files' paths and the containment check
  // of their deletion then compare like with like, whatever TMPDIR holds.
  std::error_code absolute_failed;
  const fs::path dir = fs::absolute(parent / kFolderName, absolute_failed).lexically_normal();
  if (absolute_failed)
    return vorn::fail(fmt::format("Failed to create temp directory: {}", absolute_failed.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return vorn::fail(fmt::format("Failed to create temp directory: {}", errno_text(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return vorn::fail(fmt::format("Refusing to use temporary folder {}: not a private directory of this user",
                                  dir.string()));
  return dir;
}

Result<void, std::string> check_temp_file_name(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\0') == std::string_view::npos;
  if (!plain) return vorn::fail(fmt::format("Invalid file name: '{}'", name));
  return {};
}

Result<TempPluginFile, std::string> create_temp_plugin_file(std::string_view suffix) {
  VORN_TRY_VOID(check_temp_file_name(suffix));
  VORN_TRY(const fs::path dir, temp_plugin_folder());
  const std::int64_t secs = unix_seconds();
  // A saved "marketplace.vpz" must not look like a killed download's file,
  // which the next start removes.
  const std::string kept = suffix.ends_with(kDownloadName) || suffix.ends_with(".vpz.part")
                               ? "saved-" + std::string(suffix)
                               : std::string(suffix);
  for (int i = 0; i < kMaxNameTries; ++i) {
    fs::path path = dir / numbered_name(secs, kept);
    auto fd = create_exclusive(path);
    if (fd) return TempPluginFile{std::move(path), std::move(*fd)};
    if (fd.error() != EEXIST) return vorn::fail(fmt::format("Failed to create file: {}", errno_text(fd.error())));
  }
  return vorn::fail(std::string("Failed to create file: no free name in the temporary folder"));
}

Result<DownloadFiles, std::string> create_download_files() {
  VORN_TRY(const fs::path dir, temp_plugin_folder());
  const std::int64_t secs = unix_seconds();
  for (int i = 0; i < kMaxNameTries; ++i) {
    const std::string name = numbered_name(secs, kDownloadName);
    fs::path finished = dir / name;
    if (exists_no_follow(finished)) continue;
    fs::path partial = dir / (name + std::string(kPartialExtension));
    auto fd = create_exclusive(partial);
    if (fd) return DownloadFiles{{std::move(partial), std::move(*fd)}, std::move(finished)};
    if (fd.error() != EEXIST) return vorn::fail(fmt::format("Failed to create file: {}", errno_text(fd.error())));
  }
  return vorn::fail(std::string("Failed to create file: no free name in the temporary folder"));
}

Result<void, std::string> finish_download_file(const DownloadFiles& files) {
  if (::renameat2(AT_FDCWD, files.partial.path.c_str(), AT_FDCWD, files.finished.c_str(), RENAME_NOREPLACE) != 0)
    return vorn::fail(fmt::format("Failed to move the downloaded file: {}", errno_text(errno)));
  return {};
}

bool inside_temp_plugin_folder(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return false;
  auto it = absolute.begin();
  for (const fs::path& part : folder) {
    if (it == absolute.end() || *it != part) return false;
    ++it;
  }
  if (it == absolute.end()) return false;  // the folder itself
  for (; it != absolute.end(); ++it) {
    if (*it == "..") return false;
  }
  return true;
}

void remove_leftover_download_files() {
  auto parent = packaging::extraction_parent();
  if (!parent) {
    kTempFilesLog.warn("cannot clean the temporary plugin folder: {}", parent.error());
    return;
  }
  // Nothing to clean where no file was ever saved or downloaded; the folder
  // is made by the first one.
  std::error_code missing;
  if (!fs::is_directory(*parent / kFolderName, missing)) return;
  auto dir = temp_plugin_folder();
  if (!dir) {
    kTempFilesLog.warn("cannot clean the temporary plugin folder: {}", dir.error());
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_download_leftover(name)) continue;
    if (::unlink(it->path().c_str()) != 0) {
      kTempFilesLog.warn("failed to remove leftover download file {}: {}", it->path().string(), errno_text(errno));
    } else {
      kTempFilesLog.info("🧹 Removed leftover download file {}", it->path().string());
    }
  }
}

}  // namespace vorn::plugins::commands::install
