// A client of the system's mDNS daemon over D-Bus (Avahi's client library).

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <map>
#include <tuple>

#include "avahi_common.hpp"
#include "avahi_loop.hpp"
#include "vorn/beacon/avahi_adapter.hpp"
#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

const log::Logger kSystemLog("vorn_beacon::discovery::client");

struct SystemState;

struct SystemBrowse {
  std::unique_ptr<BrowseAdapter> adapter;
  AvahiServiceBrowser* browser = nullptr;
  std::map<std::tuple<int, int, std::string>, AvahiServiceResolver*> resolvers;
};

// Loop thread only.
struct SystemState {
  AvahiClient* client = nullptr;
  bool gone = false;  // the daemon left the bus
  std::vector<std::unique_ptr<SystemBrowse>> browses;

  void daemon_gone() {
    gone = true;
    for (auto& b : browses) b->adapter->on_daemon_gone();
  }
  void free_all() {
    for (auto& b : browses) {
      for (auto& [key, r] : b->resolvers) avahi_service_resolver_free(r);
      b->resolvers.clear();
      if (b->browser) avahi_service_browser_free(b->browser);
      b->browser = nullptr;
      b->adapter->on_daemon_gone();
    }
    browses.clear();
    if (client) avahi_client_free(client);
    client = nullptr;
  }
};

AvahiInstance client_instance(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                              const char* domain) {
  return AvahiInstance{interface, protocol, name ? name : "", type ? type : "", domain ? domain : ""};
}

void on_client_resolver(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                        void* userdata) {
  auto* browse = static_cast<SystemBrowse*>(userdata);
  AvahiInstance instance = client_instance(interface, protocol, name, type, domain);
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    browse->adapter->on_answer(AvahiResolveFailed{std::move(instance)});
    return;
  }
  // The client library rebuilds the list from D-Bus in the record's order.
  browse->adapter->on_answer(AvahiResolved{std::move(instance), address_text(*address), port, txt_from_list(txt)});
}

void on_client_browser(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<SystemBrowse*>(userdata);
  AvahiClient* client = avahi_service_browser_get_client(b);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto key = std::make_tuple(int(interface), int(protocol), std::string(name));
      browse->adapter->on_answer(AvahiBrowserNew{client_instance(interface, protocol, name, type, domain)});
      if (browse->resolvers.count(key)) break;
      AvahiServiceResolver* r = avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                           on_client_resolver, browse);
      if (r) {
        browse->resolvers.emplace(std::move(key), r);
      } else {
        kSystemLog.warn("mDNS resolve of {} not started: {}", name, avahi_strerror(avahi_client_errno(client)));
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = browse->resolvers.find(std::make_tuple(int(interface), int(protocol), std::string(name)));
      if (it != browse->resolvers.end()) {
        avahi_service_resolver_free(it->second);
        browse->resolvers.erase(it);
      }
      browse->adapter->on_answer(AvahiBrowserRemove{client_instance(interface, protocol, name, type, domain)});
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      browse->adapter->on_answer(AvahiBrowserFailure{avahi_strerror(avahi_client_errno(client))});
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      break;
  }
}

void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* s = static_cast<SystemState*>(userdata);
  if (state == AVAHI_CLIENT_FAILURE && !s->gone) {
    kSystemLog.warn("the system mDNS daemon went away");
    s->daemon_gone();
  }
}

class SystemDaemon final : public MdnsDaemon {
 public:
  SystemDaemon(std::shared_ptr<SystemState> state, std::unique_ptr<AvahiLoop> loop)
      : state_(std::move(state)), loop_(std::move(loop)) {}

  Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) override {
    std::function<Result<rt::MpscReceiver<BrowseEvent>, std::string>()> job =
        [state = state_, service_type = std::string(service_type)]() -> Result<rt::MpscReceiver<BrowseEvent>, std::string> {
      if (state->gone || !state->client) return fail(std::string("the system mDNS daemon went away"));
      auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
      auto b = std::make_unique<SystemBrowse>();
      b->adapter = std::make_unique<BrowseAdapter>(service_type, std::move(tx));
      const AvahiServiceType t = split_service_type(service_type);
      b->browser = avahi_service_browser_new(state->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.type.c_str(),
                                             t.domain.c_str(), AvahiLookupFlags(0), on_client_browser, b.get());
      if (!b->browser) return fail(std::string(avahi_strerror(avahi_client_errno(state->client))));
      b->adapter->on_search_started();
      state->browses.push_back(std::move(b));
      return std::move(rx);
    };
    return loop_->call(std::move(job), kMdnsThreadAnswer.get());
  }
  std::string_view kind() const override { return "system"; }

 private:
  std::shared_ptr<SystemState> state_;
  std::unique_ptr<AvahiLoop> loop_;  // stopped first: its teardown still uses state_
};

}  // namespace

Result<std::shared_ptr<MdnsDaemon>, std::string> start_system_mdns_daemon() {
  install_avahi_log_hook();
  auto state = std::make_shared<SystemState>();
  auto setup = [state](const AvahiPoll* poll) -> Result<void, std::string> {
    // Without AVAHI_CLIENT_NO_FAIL: a missing daemon is an error at once
    // rather than a wait for it to appear.
    int error = 0;
    state->client = avahi_client_new(poll, AvahiClientFlags(0), on_client_state, state.get(), &error);
    if (!state->client) return fail(fmt::format("system mDNS daemon: {}", avahi_strerror(error)));
    return {};
  };
  auto teardown = [state] { state->free_all(); };
  auto loop = AvahiLoop::start(kMdnsThreadName, std::move(setup), std::move(teardown), kSystemDaemonAnswer.get());
  if (!loop) return fail(std::move(loop).error());
  return std::shared_ptr<MdnsDaemon>(std::make_shared<SystemDaemon>(std::move(state), std::move(*loop)));
}

}  // namespace vorn::beacon::discovery
