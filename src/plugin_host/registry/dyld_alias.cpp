/*
 * Removes library alias files: one function deletes a single alias but spares the library itself,
 * the other empties the alias directory.
 */
#include "plugin_host/registry/dyld_alias.hpp"

#include <system_error>

#include <vorn/log/log.hpp>

namespace vorn::plugins::registry {

namespace fs = std::filesystem;

namespace {
const vorn::log::Logger kDyldAliasLog("Vorn::plugins::registry::dyld_alias");
}

void remove_dlopen_alias(const fs::path& alias_path, const fs::path& library_path) {
  if (alias_path.native() == library_path.native()) return;
  // Catches spellings that differ as text but name the same components: "a//b" and "a/b" pass the
  // check above, yet compare as equal here.
  if (alias_path.compare(library_path) == 0) return;
  std::error_code ec;
  if (fs::remove(alias_path, ec) || !ec) return;  // removed, or did not exist
  if (ec == std::errc::no_such_file_or_directory) return;
  kDyldAliasLog.debug("could not remove dlopen alias path={} error={}", alias_path.string(), ec.message());
}

void clear_dlopen_aliases(const fs::path& plugins_dir) {
  std::error_code ec;
  fs::directory_iterator it(plugins_dir / kAliasDirName, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // Separate from ec, so an entry that can't be deleted doesn't end the loop.
    std::error_code entry_ec;
    // Deleted as files only: directories stay.
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace vorn::plugins::registry
