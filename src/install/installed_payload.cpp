/*
 * Answers questions about a plugin directory on disk and reports each failure as an empty or false
 * result. The manifest lookups build on one another: the API version comes from the stamp, which
 * is parsed from the text read_file_text returns. The path helpers work on names alone and do not
 * touch the file system.
 */
#include "install/installed_payload.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>
#include <vector>

#include "plugin_store/manifest.hpp"
#include "vorn/base/syscall.hpp"

namespace vorn::plugins {

namespace fs = std::filesystem;

HostPlatform host_platform() { return HostPlatform{"linux", "x64", "linux-x64"}; }

bool has_previous_payload(const fs::path& plugin_dir) {
  std::error_code ec;
  const fs::path prev = plugin_dir / ".previous";
  if (!fs::is_directory(prev, ec)) return false;
  // When the directory cannot be opened, ec is set, so it counts as having no previous version.
  fs::directory_iterator it(prev, ec);
  return !ec && it != fs::directory_iterator();
}

std::optional<fs::path> canonical_library_path(const fs::path& plugin_dir) {
  std::error_code ec;
  fs::path lib = plugin_dir / "plugin.so";
  if (fs::is_regular_file(lib, ec)) return lib;
  return std::nullopt;
}

std::optional<std::string> read_file_text(const fs::path& file, std::string* error) {
  auto fail_with = [&](int e) -> std::optional<std::string> {
    if (error) *error = errno_text(e);
    return std::nullopt;
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_with(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail_with(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.native().empty() && c.native() != ".") out.push_back(c.native());
    return out;
  };
  return parts(a) == parts(b);
}

std::optional<fs::path> plugin_dir_entry(const fs::path& plugins_dir, const fs::path& target) {
  const fs::path norm = target.lexically_normal();
  // A trailing separator leaves the path without a filename, so the name is taken one level up:
  // "/p/x/" gives the name "x" and the parent "/p", just as "/p/x" does.
  const fs::path name = norm.has_filename() ? norm.filename() : norm.parent_path().filename();
  const fs::path parent = norm.has_filename() ? norm.parent_path() : norm.parent_path().parent_path();
  // Both sides are normalized first, so "/p/a/../x" counts as an entry of "/p", while "/p/a/x"
  // does not.
  if (name.empty() || name == "." || name == ".." || !same_path(parent, plugins_dir.lexically_normal()))
    return std::nullopt;
  return parent / name;
}

std::optional<Stamp> read_installed_stamp(const fs::path& plugin_dir) {
  auto text = read_file_text(plugin_dir / "manifest.json");
  if (!text) return std::nullopt;
  auto stamp = json::from_text<Stamp>(*text);
  if (!stamp) return std::nullopt;
  return std::move(*stamp);
}

std::optional<std::uint32_t> read_installed_api_version(const fs::path& plugin_dir) {
  auto stamp = read_installed_stamp(plugin_dir);
  if (!stamp) return std::nullopt;
  return stamp->plugin_api_version;
}

}  // namespace vorn::plugins
