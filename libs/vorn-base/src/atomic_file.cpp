#include "vorn/base/atomic_file.hpp"

#include "vorn/base/syscall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

Result<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("create: " + errno_text(errno));
  auto fail_at = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::string(step) + ": " + errno_text(err));
  };
  if (::fchmod(fd, mode) != 0) return fail_at("chmod", errno);
  if (const int err = write_all(fd, bytes); err != 0) return fail_at("write", err);
  if (::fsync(fd) != 0) return fail_at("fsync", errno);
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
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vorn
