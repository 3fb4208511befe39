#include "data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

#include "vorn/base/atomic_file.hpp"
#include "vorn/base/syscall.hpp"
#include "vorn/log/log.hpp"

namespace vorn::data_folder {

namespace fs = std::filesystem;

namespace {
const log::Logger kFolderLog("Vorn::initialize");
}  // namespace

Result<std::optional<DataFolderLock>, std::string> DataFolderLock::try_lock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create the data folder " + dir.string() + ": " + ec.message());
  const fs::path file = dir / kLockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open " + file.string() + ": " + errno_text(errno));
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<DataFolderLock>{};
    return fail("cannot lock " + file.string() + ": " + errno_text(err));
  }
  return std::optional<DataFolderLock>(DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool DataFolderLock::write_note(std::string_view text) {
  return ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

Result<bool, std::string> claim_data_folder(const fs::path& dir, const std::string& instance_folder) {
  VORN_TRY(std::optional<DataFolderLock> lock, DataFolderLock::try_lock(dir));
  if (!lock) return false;
  // Only a hint for another launch: a failed write leaves it without one.
  (void)lock->write_note(instance_folder);
  // Held until the process ends (never released by a static destructor,
  // which may run beside live threads); a later claim replaces it.
  static DataFolderLock* held = nullptr;
  delete std::exchange(held, new DataFolderLock(std::move(*lock)));
  for (const auto& name : remove_atomic_write_leftovers(dir))
    kFolderLog.info("🧹 Removed {}, left by a write that was cut off", name);
  return true;
}

std::optional<std::string> owner_instance_folder(const fs::path& dir) {
  std::ifstream in(dir / kLockFileName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Taken only as an absolute folder name of one line; the single instance
  // checks the folder itself before it connects.
  if (text.empty() || text.size() > 4096 || text.front() != '/' || text.find('\n') != std::string::npos ||
      text.find('\0') != std::string::npos)
    return std::nullopt;
  return text;
}

}  // namespace vorn::data_folder
