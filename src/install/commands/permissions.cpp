/*
 * Compares the permissions a package asks for with those the plugin store has granted and refuses
 * the install when some are left over.
 */
#include "install/commands/permissions.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>

namespace vorn::plugins::commands::install {

namespace {
const vorn::log::Logger kPermissionsLog("Vorn::plugins::commands::install::permissions");
}  // namespace

Result<void, InstallError> check_requested_permissions(const SharedPluginStore& store, const PluginManifest& m) {
  // A manifest without a permission list counts as asking for none.
  const std::vector<std::string> requested = m.permissions.value_or(std::vector<std::string>{});
  std::vector<std::string> fresh;
  {
    // The inner block releases the lock before logging; `fresh` outlives it to carry the result.
    auto guard = store->lock();
    if (!guard)
      return fail(InstallError::with_message(InstallErrorCode::unknown,
                                             fmt::format("registry lock: {}", guard.error().message())));
    fresh = (**guard).ungranted_permissions(m.id, requested);
  }
  if (fresh.empty()) return {};
  kPermissionsLog.warn("📦 Plugin '{}' v{} requests permissions beyond granted baseline — approval required: {}", m.id,
                       m.version, quoted_list(fresh));
  return fail(InstallError::permission_approval_required(std::move(fresh)));
}

}  // namespace vorn::plugins::commands::install
