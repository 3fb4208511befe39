#pragma once
// One browse of an Avahi back end: its browser, a resolver per (interface,
// protocol, name) and the adapter their answers go to. The same for the
// embedded core and the system daemon's client; `Api` names the functions
// of either library:
//   Owner (AvahiServer / AvahiClient), Browser, Resolver,
//   new_resolver(owner, interface, protocol, name, type, domain, browse),
//   free_resolver, free_browser, error_text(owner).
// Loop thread only.

#include <avahi-common/defs.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "avahi_common.hpp"
#include "vorn/beacon/avahi_adapter.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {

template <class Api>
struct AvahiBrowse {
  typename Api::Owner* owner = nullptr;
  std::unique_ptr<BrowseAdapter> adapter;
  typename Api::Browser* browser = nullptr;
  std::map<std::tuple<int, int, std::string>, typename Api::Resolver*> resolvers;

  ~AvahiBrowse() {
    for (auto& [key, r] : resolvers) Api::free_resolver(r);
    if (browser) Api::free_browser(browser);
    adapter->on_daemon_gone();
  }
};

inline AvahiInstance avahi_instance(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                    const char* type, const char* domain) {
  return AvahiInstance{interface, protocol, name ? name : "", type ? type : "", domain ? domain : ""};
}

/// A browser's answer: resolvers follow the instances it reports.
template <class Api>
void on_avahi_browser(AvahiBrowse<Api>& browse, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type, const char* domain) {
  static const log::Logger log("vorn_beacon::discovery::client");
  auto key = std::make_tuple(int(interface), int(protocol), std::string(name ? name : ""));
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      browse.adapter->on_answer(AvahiBrowserNew{avahi_instance(interface, protocol, name, type, domain)});
      if (browse.resolvers.count(key)) break;
      auto* r = Api::new_resolver(browse.owner, interface, protocol, name, type, domain, &browse);
      if (r) {
        browse.resolvers.emplace(std::move(key), r);
      } else {
        log.warn("mDNS resolve of {} not started: {}", name, Api::error_text(browse.owner));
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = browse.resolvers.find(key);
      if (it != browse.resolvers.end()) {
        Api::free_resolver(it->second);
        browse.resolvers.erase(it);
      }
      browse.adapter->on_answer(AvahiBrowserRemove{avahi_instance(interface, protocol, name, type, domain)});
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      browse.adapter->on_answer(AvahiBrowserFailure{Api::error_text(browse.owner)});
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      break;
  }
}

/// A resolver's answer; `txt` already in the record's order.
template <class Api>
void on_avahi_resolver(AvahiBrowse<Api>& browse, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                       const AvahiAddress* address, uint16_t port, std::vector<TxtProperty> txt) {
  AvahiInstance instance = avahi_instance(interface, protocol, name, type, domain);
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    browse.adapter->on_answer(AvahiResolveFailed{std::move(instance)});
    return;
  }
  browse.adapter->on_answer(AvahiResolved{std::move(instance), address_text(*address), port, std::move(txt)});
}

}  // namespace vorn::beacon::discovery
