/*
 * Reads and writes the queue snapshot file in a directory. The free loader only reads, while the
 * class also remembers when its own load found bytes that do not parse. Its next write then moves
 * that file aside before putting the new snapshot in place, so a load has to come before the first
 * write for the old content to be kept.
 */
#include <vorn/queue_host/queue_file.hpp>

#include <vorn/base/atomic_file.hpp>
#include <vorn/log/log.hpp>

#include <ctime>
#include <fstream>
#include <sstream>

namespace vorn::queue_host {

namespace fs = std::filesystem;

namespace {

const log::Logger& queue_file_log() {
  // Allocated once and not freed, so code running during static destruction can still log.
  static const auto* logger = new log::Logger("Vorn::playback_queue");
  return *logger;
}

// UTC without colons, for example 20300102T030405Z, which suits a file name.
std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The whole file, or nothing when it cannot be read at all.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // An empty file yields an empty string rather than nothing, so it still reaches the parser.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

std::optional<playback_queue::QueueSnapshot> load_queue_snapshot(const fs::path& dir) {
  auto bytes = read_whole(dir / kQueueFileName);
  if (!bytes) return std::nullopt;
  auto snapshot = playback_queue::parse_queue_snapshot(*bytes);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

QueueFile::QueueFile(DirResolver resolve_dir, std::function<std::string()> stamp)
    : resolve_dir_(std::move(resolve_dir)), stamp_(stamp ? std::move(stamp) : utc_stamp) {}

std::optional<playback_queue::QueueSnapshot> QueueFile::load() {
  auto dir = resolve_dir_();
  if (!dir) return std::nullopt;
  auto bytes = read_whole(*dir / kQueueFileName);
  if (!bytes) return std::nullopt;
  auto snapshot = playback_queue::parse_queue_snapshot(*bytes);
  if (!snapshot) {
    // Set only when bytes were read but did not parse; a missing file leaves it alone.
    keep_unreadable_ = true;
    return std::nullopt;
  }
  return std::move(*snapshot);
}

Result<void, std::string> QueueFile::write(const playback_queue::QueueSnapshot& snapshot) {
  auto dir = resolve_dir_();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);  // a failure shows in the write below
  const fs::path path = *dir / kQueueFileName;
  if (keep_unreadable_) {
    // The unreadable file goes aside once, before anything replaces it.
    const fs::path copy = path.string() + ".corrupt-" + stamp_();
    fs::rename(path, copy, ec);
    // A file that has vanished leaves nothing to keep, so the write goes on. Another failure
    // returns with the flag still set, and the next write tries the move again.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("keeping the unreadable file: " + ec.message());
    keep_unreadable_ = false;
    if (!ec)
      queue_file_log().warn("⚠️ the playback queue file could not be read; kept as {}", copy.string());
  }
  return write_file_atomically(path, playback_queue::serialize_queue_snapshot(snapshot));
}

}  // namespace vorn::queue_host
