/*
 * Turns the opener's requests into lines of a text file, so a run can be checked by reading what
 * would have been opened. The environment decides whether this launcher exists at all; when it
 * does, its three callbacks share one target path and pass each request to the same append step,
 * whose failure goes back to the caller as the launch's error.
 */
#include "opener_record.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vorn/log/log.hpp"

namespace vorn::opener_record {

namespace {

namespace fs = std::filesystem;

const vorn::log::Logger kRecordLog("Vorn::shell::opener");

// One line appended; the file is opened per launch, so a reader sees each
// line once it is written.
Result<void, std::string> append_line(const fs::path& file, const std::string& line) {
  // A failed open is not tested here: it leaves the stream in a failed state, the write and flush
  // then do nothing, and the check after the flush reports it.
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
  out.flush();
  if (!out) return vorn::fail("could not record the launch in " + file.string());
  return {};
}

}  // namespace

shell::Launcher recording_launcher(fs::path file) {
  // Each callback holds a share of this path, so it stays valid after this function returns and
  // for as long as a copy of the launcher exists.
  auto target = std::make_shared<const fs::path>(std::move(file));
  shell::Launcher l;
  l.open_url = [target](const std::string& url) { return append_line(*target, "url " + url); };
  l.open_path = [target](const fs::path& path, const std::optional<std::string>& app) {
    return append_line(*target, "path " + path.string() + " with " + app.value_or("-"));
  };
  l.reveal = [target](const std::vector<fs::path>& paths) -> Result<void, std::string> {
    // One line per item, in order: a failure ends the loop and leaves the earlier lines in the
    // file, and an empty list succeeds without writing.
    for (const auto& p : paths) VORN_TRY_VOID(append_line(*target, "reveal " + p.string()));
    return {};
  };
  return l;
}

std::optional<shell::Launcher> launcher_from_env() {
  const char* file = std::getenv(kRecordVariable);
  if (file == nullptr || *file == '\0') return std::nullopt;
  kRecordLog.info("The opener records its launches in {} ({}) and starts nothing", file, kRecordVariable);
  return recording_launcher(file);
}

}  // namespace vorn::opener_record
