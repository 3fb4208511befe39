#include "install/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <vorn/base/syscall.hpp>

namespace vorn::plugins::packaging {

namespace fs = std::filesystem;

namespace {

// One directory on the way down: its name in its parent, its identity (to
// check the climb back), and its sub-directories still to be removed.
struct TreeLevel {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
};

std::string removal_error(const fs::path& root, std::string_view step, int err) {
  return fmt::format("cannot remove {}: {} ({})", root.string(), errno_text(err), step);
}

// Removes every entry of `dir` that is not a directory and lists the
// directories, which stay for the walk.
Result<std::vector<std::string>, int> clear_files(int dir) {
  const int listing = ::dup(dir);
  if (listing < 0) return fail(errno);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int err = errno;
    ::close(listing);
    return fail(err);
  }
  ::rewinddir(stream);
  std::vector<std::string> subdirs;
  std::vector<std::string> files;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    (is_dir ? subdirs : files).emplace_back(name);
  }
  ::closedir(stream);
  if (err != 0) return fail(err);
  for (const auto& file : files) {
    if (::unlinkat(dir, file.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  }
  return subdirs;
}

}  // namespace

Result<void, std::string> remove_tree(const fs::path& path) {
  struct stat top {};
  if (::lstat(path.c_str(), &top) != 0) {
    if (errno == ENOENT) return {};
    return fail(removal_error(path, "stat", errno));
  }
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(removal_error(path, "unlink", errno));
    return {};
  }
  UniqueFd current(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return fail(removal_error(path, "open", errno));
  struct stat opened {};
  if (::fstat(current.get(), &opened) != 0) return fail(removal_error(path, "stat", errno));
  std::vector<TreeLevel> levels;
  levels.push_back(TreeLevel{path.filename().native(), opened.st_dev, opened.st_ino, {}});
  bool listed = false;  // the files of the current level are gone and its sub-directories known
  while (!levels.empty()) {
    TreeLevel& level = levels.back();
    if (!listed) {
      auto subdirs = clear_files(current.get());
      if (!subdirs) return fail(removal_error(path, "empty a directory", subdirs.error()));
      level.subdirs = std::move(*subdirs);
      listed = true;
    }
    if (!level.subdirs.empty()) {
      std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      UniqueFd child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        // Replaced by a link or a file since it was listed: it goes as one.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(current.get(), name.c_str(), 0) == 0) continue;
        return fail(removal_error(path, "open a directory", errno));
      }
      struct stat st {};
      if (::fstat(child.get(), &st) != 0) return fail(removal_error(path, "stat", errno));
      levels.push_back(TreeLevel{std::move(name), st.st_dev, st.st_ino, {}});
      current = std::move(child);
      listed = false;
      continue;
    }
    // The level is empty: climb to its parent and remove it there.
    if (levels.size() == 1) break;
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail(removal_error(path, "open a parent directory", errno));
    const TreeLevel& parent = levels[levels.size() - 2];
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return fail(removal_error(path, "stat", errno));
    if (st.st_dev != parent.dev || st.st_ino != parent.ino)
      return fail(removal_error(path, "climb back", ESTALE));
    current = std::move(up);
    if (::unlinkat(current.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(removal_error(path, "remove a directory", errno));
    levels.pop_back();
    listed = true;  // the parent's own list of sub-directories is still in its level
  }
  current.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(removal_error(path, "remove a directory", errno));
  return {};
}

}  // namespace vorn::plugins::packaging
