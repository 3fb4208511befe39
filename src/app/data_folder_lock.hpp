#pragma once
// One running program per data folder. The single-instance socket lives in
// the runtime folder, which differs between login sessions (`su`, a shell
// outside the session) while the data folder, from the home, is the same:
// two programs would then share "downloads.db" and the queue file. So the
// start takes an exclusive lock (flock) on a file inside the data folder
// before it opens any other file there, and holds it for the life of the
// process; the kernel releases it when the process ends or is replaced by a
// restart (the descriptor is close-on-exec).
//
// Threads: claimed once, on the starting thread, before the application
// exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/result.hpp"

namespace vorn::data_folder {

/// The lock file's name inside the data folder.
inline constexpr const char* kLockFileName = "vorn.lock";

class DataFolderLock {
 public:
  /// Creates the folder when missing and takes the lock without waiting:
  /// the lock, none when another process holds it, or an error naming the
  /// file when it cannot be opened or locked.
  [[nodiscard]] static Result<std::optional<DataFolderLock>, std::string> try_lock(const std::filesystem::path& dir);

  DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

  /// Replaces the lock file's text (it holds no data of its own).
  bool write_note(std::string_view text);

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

/// What the start does with its data folder: takes the lock, writes
/// `instance_folder` (where its single-instance socket listens) into the lock
/// file for a later launch from another session, and, holding the lock,
/// removes the temporary files an atomic write left when a process was
/// killed before its rename. The lock stays held until the process ends.
/// Returns true when this process now owns the folder, false when another
/// process holds it; an error when the lock cannot be taken at all.
[[nodiscard]] Result<bool, std::string> claim_data_folder(const std::filesystem::path& dir,
                                                          const std::string& instance_folder);

/// The socket folder the owner of `dir` wrote into the lock file, if any.
[[nodiscard]] std::optional<std::string> owner_instance_folder(const std::filesystem::path& dir);

}  // namespace vorn::data_folder
