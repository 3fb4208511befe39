/*
 * Works out where the application keeps its data and logs. XDG_DATA_HOME wins, then HOME, then the
 * password database; nothing is created on disk.
 */
#include "vorn/base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorn::paths {

namespace {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf gives -1 when the system sets no limit, hence the fixed fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return fail("unknown path: no home directory for the current user");
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    // A relative value is ignored and the lookup goes on to the home folder.
    if (p.is_absolute()) return p / kAppIdentifier;
  }
  VORN_TRY(auto home, home_dir());
  return home / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> app_log_dir() {
  VORN_TRY(auto data, app_data_dir());
  return data / "logs";
}

}  // namespace vorn::paths
