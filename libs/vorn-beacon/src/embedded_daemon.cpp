// The embedded mDNS stack (Avahi's core library) on its own thread, browse only.

#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include <algorithm>

#include "avahi_browse.hpp"
#include "avahi_common.hpp"
#include "avahi_loop.hpp"
#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

// Runs an mDNS stack inside the process and turns each browse into a channel of BrowseEvents. The
// start function puts an EmbeddedState under shared ownership, gives AvahiLoop a setup that
// creates the server and a teardown that frees it, and wraps state and loop in an EmbeddedDaemon.
// A browse travels to the loop as a job that creates an Avahi browser and its adapter. From then
// on Avahi calls back with the CoreBrowse as userdata, and the callbacks pass what they get to it.
// The server has to exist before a browse, and the browses have to go before the server.
const log::Logger kEmbeddedLog("vorn_beacon::discovery::client");

// Declared ahead because CoreApi hands this callback to Avahi, while its body needs CoreBrowse,
// which is itself built from CoreApi.
void on_core_resolver(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                      void* userdata);

// The core library's types and calls as AvahiBrowse needs them, so one browse template can serve
// both this stack and the D-Bus client.
struct CoreApi {
  using Owner = AvahiServer;
  using Browser = AvahiSServiceBrowser;
  using Resolver = AvahiSServiceResolver;
  static Resolver* new_resolver(Owner* server, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                const char* type, const char* domain, void* browse) {
    // The unspecified address protocol lets an instance seen over IPv4 resolve to an IPv6 address
    // and the other way round. The browse pointer comes back as userdata, so it must outlive the
    // resolver.
    return avahi_s_service_resolver_new(server, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                        AvahiLookupFlags(0), on_core_resolver, browse);
  }
  static void free_resolver(Resolver* r) { avahi_s_service_resolver_free(r); }
  static void free_browser(Browser* b) { avahi_s_service_browser_free(b); }
  static std::string error_text(Owner* server) { return avahi_strerror(avahi_server_errno(server)); }
};
using CoreBrowse = AvahiBrowse<CoreApi>;

void on_core_resolver(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                      void* userdata) {
  // The core keeps a TXT record's strings last first; the record's own
  // order is the reverse.
  std::vector<TxtProperty> props = txt_from_list(txt);
  // A record of a=1, b=2 arrives as b=2, a=1 and leaves here as a=1, b=2.
  std::reverse(props.begin(), props.end());
  on_avahi_resolver(*static_cast<CoreBrowse*>(userdata), interface, protocol, event, name, type, domain, address,
                    port, std::move(props));
}

void on_core_browser(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  on_avahi_browser(*static_cast<CoreBrowse*>(userdata), interface, protocol, event, name, type, domain);
}

void on_server_state(AvahiServer* server, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_FAILURE)
    kEmbeddedLog.warn("embedded mDNS daemon failed: {}", avahi_strerror(avahi_server_errno(server)));
}

// Loop thread only.
struct EmbeddedState {
  AvahiServer* server = nullptr;
  // Held by pointer because Avahi keeps each CoreBrowse's address as userdata; growth of the
  // vector must not move them.
  std::vector<std::unique_ptr<CoreBrowse>> browses;

  // A second call finds an empty list and a null server and does nothing.
  void free_all() {
    browses.clear();  // browsers and resolvers first; each closes its channel
    if (server) avahi_server_free(server);
    server = nullptr;
  }
};

class EmbeddedDaemon final : public MdnsDaemon {
 public:
  EmbeddedDaemon(std::shared_ptr<EmbeddedState> state, std::unique_ptr<AvahiLoop> loop)
      : state_(std::move(state)), loop_(std::move(loop)) {}

  Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) override {
    // The job runs on another thread, so it owns a copy of the service type instead of the
    // caller's view, and a share of the state.
    std::function<Result<rt::MpscReceiver<BrowseEvent>, std::string>()> job =
        [state = state_, service_type = std::string(service_type)]() -> Result<rt::MpscReceiver<BrowseEvent>, std::string> {
      auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
      auto b = std::make_unique<CoreBrowse>();
      // Owner and adapter are in place before the browser exists, so a callback finds both.
      b->owner = state->server;
      b->adapter = std::make_unique<BrowseAdapter>(service_type, std::move(tx));
      const AvahiServiceType t = split_service_type(service_type);
      // With no interface or protocol named, one service can be announced several times, once for
      // each pair it is seen on; the adapter merges them.
      b->browser = avahi_s_service_browser_new(state->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.type.c_str(),
                                               t.domain.c_str(), AvahiLookupFlags(0), on_core_browser, b.get());
      // Nothing has been stored yet, so returning here drops the browse and both channel ends.
      if (!b->browser) return fail(CoreApi::error_text(state->server));
      b->adapter->on_search_started();
      state->browses.push_back(std::move(b));
      // A structured binding is not moved implicitly on return, hence the explicit move.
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
    // The init call fills in every default, so the settings below have to follow it.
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
    // The server keeps its own copy of the configuration, so this one is released whether or not
    // creation succeeded.
    avahi_server_config_free(&config);
    // There is no server to ask for its last error, so the text comes from the out parameter.
    if (!state->server) return fail(fmt::format("embedded mDNS daemon: {}", avahi_strerror(error)));
    return {};
  };
  auto teardown = [state] { state->free_all(); };
  auto loop = AvahiLoop::start(kMdnsThreadName, std::move(setup), std::move(teardown), kMdnsThreadAnswer.get());
  if (!loop) return fail(std::move(loop).error());
  return std::shared_ptr<MdnsDaemon>(std::make_shared<EmbeddedDaemon>(std::move(state), std::move(*loop)));
}

}  // namespace vorn::beacon::discovery
