/*
 * Works out the per-user data and cache directories by the XDG base directory rules and appends
 * the application's identifier. It only computes paths and creates nothing on disk.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vorn/shell/core/app_handle.hpp"

namespace vorn::shell {

namespace {

// $VAR when it is an absolute path, else `fallback` under the home folder
// ($HOME, or the account's home when HOME is unset or empty).
Result<std::filesystem::path, std::string> xdg_base_dir(const char* var, const char* fallback) {
  if (const char* xdg = std::getenv(var); xdg != nullptr) {
    std::filesystem::path p(xdg);
    // An empty value is not absolute, so it falls through like an unset one.
    if (p.is_absolute()) return p;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    // sysconf() gives -1 when there is no fixed limit, hence the 16384 fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives a zero return with a null `found`, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return vorn::fail(std::string("unknown path: no home directory"));
    }
    // Copied while `buf` lives, since pw_dir points into it.
    home = found->pw_dir;
  }
  return home / fallback;
}

}  // namespace

Result<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier) {
  VORN_TRY(auto base, xdg_base_dir("XDG_DATA_HOME", ".local/share"));
  return base / identifier;
}

Result<std::filesystem::path, std::string> resolve_app_cache_dir(std::string_view identifier) {
  VORN_TRY(auto base, xdg_base_dir("XDG_CACHE_HOME", ".cache"));
  return base / identifier;
}

}  // namespace vorn::shell
