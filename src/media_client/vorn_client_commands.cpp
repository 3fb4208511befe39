/*
 * Builds the media-server client and hands it to the shell as shared state. The client gets its
 * runtime in one of two ways: directly when discovery is off, or through the slots that the
 * discovery start receives. Both ways lead on to the registration, and a failed discovery is
 * logged, not returned.
 */
#include "vorn_client_commands.hpp"

#include "app/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/state.hpp"
#include "client_state.hpp"
#include "discovery_events.hpp"

namespace vorn::vorn_client_commands {

namespace {
const vorn::log::Logger kStartLog("Vorn::vorn_client_commands");
}  // namespace

Result<void, std::string> init_vorn_client(shell::AppHandle& app) { return init_vorn_client_with(app, {}); }

Result<void, std::string> init_vorn_client_with(shell::AppHandle& app, const ClientStartOptions& options) {
  client::VornClient client = client::VornClient::create();
  std::shared_ptr<rt::Runtime> runtime = rt::global_runtime();
  auto config = app.try_state<config::AppConfig>();
  // Without a registered AppConfig discovery runs; it takes a configuration that says no to turn
  // it off.
  if (config && !config->lan_discovery) {
    client.set_runtime(std::move(runtime));
    kStartLog.info("Local-network discovery is off (VORN_LAN_DISCOVERY=off): no media servers are looked for");
  } else {
    auto started = client.with_discovery_slots([&](auto& runtime_slot, auto& discovery_slot) {
      return client::discovery::start_server_discovery(runtime_slot, discovery_slot, runtime,
                                                       discovery_event_emitter(app), options.make_daemon);
    });
    // Without discovery the client still pairs and connects by a typed
    // address; only the list of servers found stays empty.
    if (!started)
      kStartLog.error("❌ Local-network discovery could not start: {}; media servers are not looked for",
                      started.error());
  }
  // The client is moved away here, so its runtime and discovery slots must be set up before this
  // line.
  app.manage(std::make_shared<VornClientState>(std::move(client)));
  if (options.on_manage) options.on_manage(shell::type_display_name(typeid(VornClientState)));
  return {};
}

}  // namespace vorn::vorn_client_commands
