/*
 * Resolves an application's per-user data directory by appending its identifier to a base taken
 * from the environment or, when HOME is unset or empty, from the password database. Nothing is
 * created on disk.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vorn/shell/app_handle.hpp"

namespace vorn::shell {

Result<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path p(xdg);
    // A relative or empty XDG_DATA_HOME is ignored and falls through to HOME.
    if (p.is_absolute()) return p / identifier;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return vorn::fail(std::string("unknown path: no home directory"));
    }
    home = found->pw_dir;
  }
  return home / ".local" / "share" / identifier;
}

}  // namespace vorn::shell
