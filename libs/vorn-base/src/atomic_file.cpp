/*
 * Replaces a file by filling a temporary beside it, syncing that and renaming it over the target,
 * so someone opening the path finds the old content or the new, not a part. A process killed
 * midway can leave the temporary behind; the lower half recognises such names and sweeps them from
 * a folder. Writer and sweeper agree only through the dotted name pattern and its suffix length,
 * so both must change together.
 */
#include "vorn/base/atomic_file.hpp"

#include "vorn/base/syscall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

namespace {
// The temporary name beside the target: "." + name + "." + kTempSuffixLength
// characters chosen by mkostemp.
constexpr std::size_t kTempSuffixLength = 6;
}  // namespace

Result<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
  // A bare name such as "state.json" has no parent. The temporary must sit in the target's own
  // folder, since rename cannot cross filesystems.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + path.filename().string() + "." + std::string(kTempSuffixLength, 'X'))).string();
  // Overwrites the X characters in `tmp` itself, so from here on `tmp` is the real name to unlink
  // or rename.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("create: " + errno_text(errno));
  // `err` arrives as an argument, so errno is read before close and unlink can change it.
  auto fail_at = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::string(step) + ": " + errno_text(err));
  };
  // Sets the exact mode: mkostemp creates the file as 0600, and fchmod is not narrowed by the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail_at("chmod", errno);
  if (const int err = write_all(fd, bytes); err != 0) return fail_at("write", err);
  // The bytes go to disk before the rename; otherwise a power cut could leave the target's name on
  // an empty file.
  if (::fsync(fd) != 0) return fail_at("fsync", errno);
  // The descriptor is gone even if close fails, so fail_at, which closes it again, must not be
  // used from here.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("close: " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename: " + errno_text(err));
  }
  // The rename itself reaches the disk with the folder.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already replaced, so trouble syncing the folder is not reported as a failed
  // write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The shortest match has 9 characters, such as ".a.Ab12Cd"; ".a.Ab12C" is too short.
bool is_atomic_write_leftover(std::string_view name) {
  // ".", at least one character of the target's name, ".", the suffix.
  if (name.size() < 1 + 1 + 1 + kTempSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  if (name[name.size() - kTempSuffixLength - 1] != '.') return false;
  for (const char c : suffix)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::vector<std::string> remove_atomic_write_leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that can't be opened, or an error midway, ends the loop and returns what was removed
  // so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_atomic_write_leftover(name)) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;  // the writer makes plain files only
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) removed.push_back(name);
  }
  return removed;
}

}  // namespace vorn
