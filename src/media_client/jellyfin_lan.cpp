#include "jellyfin_lan.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/jellyfin/discover.hpp"

namespace vorn::jellyfin_lan {

namespace {
// -1 until setup sets it; until then the environment decides, so a command
// run without setup (a test) obeys "VORN_LAN_DISCOVERY=off" as well.
std::atomic<int> g_lan_discovery{-1};
}  // namespace

void set_lan_discovery_enabled(bool enabled) { g_lan_discovery.store(enabled ? 1 : 0, std::memory_order_relaxed); }

bool lan_discovery_enabled() {
  const int set = g_lan_discovery.load(std::memory_order_relaxed);
  if (set >= 0) return set == 1;
  const char* env = std::getenv("VORN_LAN_DISCOVERY");
  return env == nullptr || std::string_view(env) != "off";
}

rt::Awaitable<Result<nlohmann::ordered_json, std::string>> discover_jellyfin_lan() {
  namespace jd = jellyfin::discover;
  if (!lan_discovery_enabled()) co_return fail(kLanDiscoveryOffText);
  // Named before the await: g++ 12 destroys a non-trivial temporary of a
  // co_await expression wrongly (here the destination's string).
  const jd::Destination broadcast;
  auto discovery = jd::discover_lan(broadcast, std::chrono::seconds(2));
  auto found = co_await std::move(discovery);
  if (!found) co_return fail(found.error().message());
  co_return jd::serialize_jellyfin_lan_servers(*found);
}

}  // namespace vorn::jellyfin_lan
