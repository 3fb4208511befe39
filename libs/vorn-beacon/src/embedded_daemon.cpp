// The embedded mDNS stack (Avahi's core library) on its own thread, browse only.

#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include <map>
#include <tuple>

#include "avahi_common.hpp"
#include "avahi_loop.hpp"
#include "vorn/beacon/avahi_adapter.hpp"
#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

const log::Logger kEmbeddedLog("vorn_beacon::discovery::client");

struct EmbeddedState;

// One browse: its browser, a resolver per (interface, protocol, name), and
// the adapter that turns their answers into browse events.
struct EmbeddedBrowse {
  EmbeddedState* owner = nullptr;
  std::unique_ptr<BrowseAdapter> adapter;
  AvahiSServiceBrowser* browser = nullptr;
  std::map<std::tuple<int, int, std::string>, AvahiSServiceResolver*> resolvers;
};

// Loop thread only.
struct EmbeddedState {
  AvahiServer* server = nullptr;
  std::vector<std::unique_ptr<EmbeddedBrowse>> browses;

  void free_all() {
    for (auto& b : browses) {
      for (auto& [key, r] : b->resolvers) avahi_s_service_resolver_free(r);
      b->resolvers.clear();
      if (b->browser) avahi_s_service_browser_free(b->browser);
      b->browser = nullptr;
      b->adapter->on_daemon_gone();
    }
    browses.clear();
    if (server) avahi_server_free(server);
    server = nullptr;
  }
};

AvahiInstance instance_of(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                          const char* domain) {
  return AvahiInstance{interface, protocol, name ? name : "", type ? type : "", domain ? domain : ""};
}

void on_resolver(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<EmbeddedBrowse*>(userdata);
  AvahiInstance instance = instance_of(interface, protocol, name, type, domain);
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    browse->adapter->on_answer(AvahiResolveFailed{std::move(instance)});
    return;
  }
  // The core keeps a TXT record's strings last first; the record's own order
  // is the reverse.
  std::vector<TxtProperty> props = txt_from_list(txt);
  std::reverse(props.begin(), props.end());
  browse->adapter->on_answer(AvahiResolved{std::move(instance), address_text(*address), port, std::move(props)});
}

void on_browser(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<EmbeddedBrowse*>(userdata);
  AvahiServer* server = browse->owner->server;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto key = std::make_tuple(int(interface), int(protocol), std::string(name));
      browse->adapter->on_answer(AvahiBrowserNew{instance_of(interface, protocol, name, type, domain)});
      if (browse->resolvers.count(key)) break;
      AvahiSServiceResolver* r = avahi_s_service_resolver_new(server, interface, protocol, name, type, domain,
                                                              AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolver,
                                                              browse);
      if (r) {
        browse->resolvers.emplace(std::move(key), r);
      } else {
        kEmbeddedLog.warn("mDNS resolve of {} not started: {}", name, avahi_strerror(avahi_server_errno(server)));
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = browse->resolvers.find(std::make_tuple(int(interface), int(protocol), std::string(name)));
      if (it != browse->resolvers.end()) {
        avahi_s_service_resolver_free(it->second);
        browse->resolvers.erase(it);
      }
      browse->adapter->on_answer(AvahiBrowserRemove{instance_of(interface, protocol, name, type, domain)});
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      browse->adapter->on_answer(AvahiBrowserFailure{avahi_strerror(avahi_server_errno(server))});
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      break;
  }
}

void on_server_state(AvahiServer* server, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_FAILURE)
    kEmbeddedLog.warn("embedded mDNS daemon failed: {}", avahi_strerror(avahi_server_errno(server)));
}

class EmbeddedDaemon final : public MdnsDaemon {
 public:
  EmbeddedDaemon(std::shared_ptr<EmbeddedState> state, std::unique_ptr<AvahiLoop> loop)
      : state_(std::move(state)), loop_(std::move(loop)) {}

  Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) override {
    std::function<Result<rt::MpscReceiver<BrowseEvent>, std::string>()> job =
        [state = state_, service_type = std::string(service_type)]() -> Result<rt::MpscReceiver<BrowseEvent>, std::string> {
      auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
      auto b = std::make_unique<EmbeddedBrowse>();
      b->owner = state.get();
      b->adapter = std::make_unique<BrowseAdapter>(service_type, std::move(tx));
      const AvahiServiceType t = split_service_type(service_type);
      b->browser = avahi_s_service_browser_new(state->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.type.c_str(),
                                               t.domain.c_str(), AvahiLookupFlags(0), on_browser, b.get());
      if (!b->browser) return fail(std::string(avahi_strerror(avahi_server_errno(state->server))));
      b->adapter->on_search_started();
      state->browses.push_back(std::move(b));
      return std::move(rx);
    };
    return loop_->call(std::move(job), kMdnsThreadAnswer.get());
  }
  std::string_view kind() const override { return "embedded"; }

 private:
  std::shared_ptr<EmbeddedState> state_;
  std::unique_ptr<AvahiLoop> loop_;  // stopped first: its teardown still uses state_
};

}  // namespace

Result<std::shared_ptr<MdnsDaemon>, std::string> start_embedded_mdns_daemon() {
  install_avahi_log_hook();
  auto state = std::make_shared<EmbeddedState>();
  auto setup = [state](const AvahiPoll* poll) -> Result<void, std::string> {
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    // Browse only: no records of this host, no reflection between networks,
    // no unicast DNS; and port 5353 stays shared with other responders.
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disable_publishing = 1;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    state->server = avahi_server_new(poll, &config, on_server_state, nullptr, &error);
    avahi_server_config_free(&config);
    if (!state->server) return fail(fmt::format("embedded mDNS daemon: {}", avahi_strerror(error)));
    return {};
  };
  auto teardown = [state] { state->free_all(); };
  auto loop = AvahiLoop::start(kMdnsThreadName, std::move(setup), std::move(teardown), kMdnsThreadAnswer.get());
  if (!loop) return fail(std::move(loop).error());
  return std::shared_ptr<MdnsDaemon>(std::make_shared<EmbeddedDaemon>(std::move(state), std::move(*loop)));
}

}  // namespace vorn::beacon::discovery
