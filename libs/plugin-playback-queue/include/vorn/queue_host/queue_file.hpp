#pragma once
// "playback-queue.json": the one stored `QueueSnapshot`, read once at host
// start and replaced crash-safely on every write (temporary file, fsync,
// rename, fsync of the folder), so a crash leaves the old or the new
// snapshot. A file that exists but does not read is kept once, as
// "playback-queue.json.corrupt-<UTC stamp>", with one warning, before the
// first write replaces it.
//
// Thread: one owner (the queue host task).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/playback_queue/records.hpp>

namespace vorn::queue_host {

inline constexpr const char* kQueueFileName = "playback-queue.json";

/// Reads directory/"playback-queue.json": the snapshot, or nothing when the
/// file is missing, unreadable or not one snapshot.
[[nodiscard]] std::optional<playback_queue::QueueSnapshot> load_queue_snapshot(const std::filesystem::path& dir);

class QueueFile {
 public:
  /// Resolves the application data directory; called on every write. A
  /// failure means the queue neither reads nor writes its file.
  using DirResolver = std::function<Result<std::filesystem::path, std::string>()>;
  /// `stamp` gives the UTC stamp of a kept copy ("20261216T124833Z").
  explicit QueueFile(DirResolver resolve_dir, std::function<std::string()> stamp = {});

  /// Reads the file once; remembers whether it was there but unreadable.
  [[nodiscard]] std::optional<playback_queue::QueueSnapshot> load();
  /// Writes `snapshot` (creating the folder with its parents); keeps an
  /// unreadable file first. Fails with the step that failed.
  [[nodiscard]] Result<void, std::string> write(const playback_queue::QueueSnapshot& snapshot);

 private:
  DirResolver resolve_dir_;
  std::function<std::string()> stamp_;
  bool keep_unreadable_ = false;
};

}  // namespace vorn::queue_host
