// A client of the system's mDNS daemon over D-Bus (Avahi's client library).

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include "avahi_browse.hpp"
#include "avahi_common.hpp"
#include "avahi_loop.hpp"
#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

// Browses through the mDNS daemon already running on the machine, with a D-Bus client driven by a
// loop thread. Setup connects the client, browse() posts jobs that add a browser and an adapter to
// SystemState, and Avahi's callbacks feed the adapter through the userdata pointer. Unlike an
// in-process stack, the daemon can leave while browses are open. The state callback then marks the
// state as gone and tells each adapter, and later browse() calls are refused. Teardown frees the
// browses first and the client last.
const log::Logger kSystemLog("vorn_beacon::discovery::client");

void on_client_resolver(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                        void* userdata);

// The client library's side of the AvahiBrowse template: the same set of names as the core
// version, bound to the D-Bus calls.
struct ClientApi {
  using Owner = AvahiClient;
  using Browser = AvahiServiceBrowser;
  using Resolver = AvahiServiceResolver;
  static Resolver* new_resolver(Owner* client, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                const char* type, const char* domain, void* browse) {
    return avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                      AvahiLookupFlags(0), on_client_resolver, browse);
  }
  static void free_resolver(Resolver* r) { avahi_service_resolver_free(r); }
  static void free_browser(Browser* b) { avahi_service_browser_free(b); }
  // The client holds only its latest error, so this has to be read before another call on it can
  // replace the code.
  static std::string error_text(Owner* client) { return avahi_strerror(avahi_client_errno(client)); }
};
using ClientBrowse = AvahiBrowse<ClientApi>;

void on_client_resolver(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                        void* userdata) {
  // The client library rebuilds the list from D-Bus in the record's order.
  on_avahi_resolver(*static_cast<ClientBrowse*>(userdata), interface, protocol, event, name, type, domain, address,
                    port, txt_from_list(txt));
}

void on_client_browser(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
  // The userdata is the pointer browse() took from its unique_ptr; moving that unique_ptr into the
  // list leaves the address unchanged.
  on_avahi_browser(*static_cast<ClientBrowse*>(userdata), interface, protocol, event, name, type, domain);
}

// Loop thread only.
struct SystemState {
  AvahiClient* client = nullptr;
  // Needed beside the pointer, because client stays non-null after the daemon has left. Once set
  // it is not cleared.
  bool gone = false;  // the daemon left the bus
  std::vector<std::unique_ptr<ClientBrowse>> browses;

  // Freeing the client also frees the browsers and resolvers still attached to it, so the list is
  // emptied first; otherwise they would be freed twice.
  void free_all() {
    browses.clear();  // browsers and resolvers first; each closes its channel
    if (client) avahi_client_free(client);
    client = nullptr;
  }
};

// Avahi may call this from inside avahi_client_new, before the client pointer is stored, so it
// uses nothing but the flag and the list. A failure at that stage finds no browses to tell.
void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* s = static_cast<SystemState*>(userdata);
  // The flag lets the warning and the notices go out once, even if the failure state is reported
  // again.
  if (state == AVAHI_CLIENT_FAILURE && !s->gone) {
    kSystemLog.warn("the system mDNS daemon went away");
    s->gone = true;
    // The entries stay in the list after the notice; free_all releases them with their Avahi
    // handles.
    for (auto& b : s->browses) b->adapter->on_daemon_gone();
  }
}

class SystemDaemon final : public MdnsDaemon {
 public:
  SystemDaemon(std::shared_ptr<SystemState> state, std::unique_ptr<AvahiLoop> loop)
      : state_(std::move(state)), loop_(std::move(loop)) {}

  Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) override {
    std::function<Result<rt::MpscReceiver<BrowseEvent>, std::string>()> job =
        [state = state_, service_type = std::string(service_type)]() -> Result<rt::MpscReceiver<BrowseEvent>, std::string> {
      // Refuses after the daemon has left and also when there is no client. This runs on the loop
      // thread, as the state callback does, so the flag cannot change halfway through the job.
      if (state->gone || !state->client) return fail(std::string("the system mDNS daemon went away"));
      auto [tx, rx] = rt::mpsc<BrowseEvent>(rt::kUnbounded);
      auto b = std::make_unique<ClientBrowse>();
      b->owner = state->client;
      // The adapter takes the sending end, so the channel's life follows the adapter while the
      // caller keeps the receiver.
      b->adapter = std::make_unique<BrowseAdapter>(service_type, std::move(tx));
      const AvahiServiceType t = split_service_type(service_type);
      b->browser = avahi_service_browser_new(state->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.type.c_str(),
                                             t.domain.c_str(), AvahiLookupFlags(0), on_client_browser, b.get());
      if (!b->browser) return fail(ClientApi::error_text(state->client));
      // Callbacks run on this same thread, so those of later loop turns queue their events behind
      // this one.
      b->adapter->on_search_started();
      state->browses.push_back(std::move(b));
      return std::move(rx);
    };
    return loop_->call(std::move(job), kMdnsThreadAnswer.get());
  }
  std::string_view kind() const override { return "system"; }

 private:
  std::shared_ptr<SystemState> state_;
  // Members are destroyed in reverse order of declaration, which is what puts the loop's end ahead
  // of the state's release.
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
    // Avahi gets a raw pointer to the state; the shares held by the setup and teardown closures
    // and by the daemon keep it alive.
    state->client = avahi_client_new(poll, AvahiClientFlags(0), on_client_state, state.get(), &error);
    if (!state->client) return fail(fmt::format("system mDNS daemon: {}", avahi_strerror(error)));
    return {};
  };
  auto teardown = [state] { state->free_all(); };
  // Setup makes D-Bus calls, so how long it takes depends on another process.
  auto loop = AvahiLoop::start(kMdnsThreadName, std::move(setup), std::move(teardown), kSystemDaemonAnswer.get());
  if (!loop) return fail(std::move(loop).error());
  return std::shared_ptr<MdnsDaemon>(std::make_shared<SystemDaemon>(std::move(state), std::move(*loop)));
}

}  // namespace vorn::beacon::discovery
