#include "vorn/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/base/syscall.hpp"

namespace vorn::log {

namespace {

std::filesystem::path rotated(const std::filesystem::path& live, int n) {
  return live.string() + "." + std::to_string(n);
}

}  // namespace

Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& dir,
                                               std::uint64_t max_bytes, int keep_files,
                                               std::string_view base) {
  auto path = dir / (std::string(base) + ".log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  std::uint64_t size = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::shared_ptr<LogFile>(
      new LogFile(std::move(path), fd, max_bytes, keep_files < 1 ? 1 : keep_files, size));
}

LogFile::LogFile(std::filesystem::path path, int fd, std::uint64_t max_bytes, int keep,
                 std::uint64_t size)
    : path_(std::move(path)), fd_(fd), max_bytes_(max_bytes), keep_(keep), size_(size) {}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.size() > max_bytes_) bytes = bytes.substr(0, max_bytes_);
  if (size_ + bytes.size() > max_bytes_) {
    // The signal handler writes without the lock; take its bytes into account.
    struct stat st{};
    if (fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ + bytes.size() > max_bytes_) rotate_locked();
  }
  (void)write_all(fd_, bytes);  // a full disk must not take the program down with it
  size_ += bytes.size();
}

void LogFile::rotate_locked() {
  // keep_ files in all: the live one and keep_ - 1 numbered ones.
  std::error_code ec;
  if (keep_ <= 1) {
    std::filesystem::remove(path_, ec);
  } else {
    std::filesystem::remove(rotated(path_, keep_ - 1), ec);
    for (int i = keep_ - 2; i >= 1; --i) std::filesystem::rename(rotated(path_, i), rotated(path_, i + 1), ec);
    std::filesystem::rename(path_, rotated(path_, 1), ec);
  }
  int fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fresh < 0) return;  // keep appending to the renamed file rather than lose lines
  // Same descriptor number, new file: lock-free writers follow along.
  if (::dup3(fresh, fd_, O_CLOEXEC) >= 0) size_ = 0;
  ::close(fresh);
}

}  // namespace vorn::log
