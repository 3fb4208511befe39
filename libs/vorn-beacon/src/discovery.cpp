// The browse task, record building and the JSON form of a discovered server.

#include "vorn/beacon/discovery.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "vorn/base/utf8.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::beacon::discovery {
namespace {

// Turns browse events into the shared server list and the callbacks about it. browse_media_servers
// asks the daemon for a channel and spawns run_mdns_browse_loop, which passes each event to
// handle_browse_event until the channel closes. A resolved service becomes a record through
// build_discovered_server and is added or replaced by id; a removal is matched by full name. The
// list and the flag sit behind poisonable locks, and a handler that cannot take its lock logs the
// error and skips the callback. Readers use snapshot, and the JSON functions work on a single
// record without any lock.
const log::Logger kLog("vorn_beacon::discovery::client");

// `base` is in host byte order with its host bits zero, or in_virtual_network could never match
// it. `prefix` must be 1 to 32, since 0 would shift a 32-bit value by 32, which is undefined.
struct Network {
  std::uint32_t base;
  int prefix;
};

// Virtual-machine and container networks: an address there is only a
// fallback, since another host usually cannot reach it.
constexpr Network kVirtualNetworks[] = {
    {0x0A000200u, 24},  // 10.0.2.0/24
    {0x0A258100u, 24},  // 10.37.129.0/24
    {0x0AD30000u, 16},  // 10.211.0.0/16
    {0xAC110000u, 16},  // 172.17.0.0/16
    {0xC0A84000u, 24},  // 192.168.64.0/24
    {0xC0A87A00u, 24},  // 192.168.122.0/24
};

bool in_virtual_network(std::uint32_t address) {
  for (const Network& n : kVirtualNetworks) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.prefix);
    if ((address & mask) == n.base) return true;
  }
  return false;
}

// The address in host byte order, or none when the text is no dotted quad.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // Host order puts the first octet in the top byte, which the network masks and the loopback test
  // rely on.
  return ntohl(a.s_addr);
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void call(const DiscoveryCallback* callback, DiscoveryEvent event) {
  // Covers both forms of "no callback": a null pointer and an empty function, which would throw
  // when called.
  if (callback && *callback) (*callback)(event);
}

void on_search_started(SearchFlag& search_active, const DiscoveryCallback* callback) {
  auto active = search_active.write();
  if (!active) {
    kLog.error("mDNS search flag unusable: {}", active.error().message());
    return;
  }
  // The flag is read and set under one write lock, so a repeated SearchStarted gives no second
  // Started callback.
  if (**active) {
    kLog.debug("🔍 mDNS search already active (suppressing repeat)");
    return;
  }
  kLog.info("🔍 mDNS search started");
  **active = true;
  call(callback, DiscoveryEvent{DiscoveryEvent::Started{}});
}

void on_resolved(const ResolvedService& service, ServerList& servers, const DiscoveryCallback* callback) {
  // Built before the lock is taken, so readers do not wait for the parsing. A service without a
  // usable address leaves the list as it is.
  std::optional<DiscoveredServer> record = build_discovered_server(service);
  if (!record) return;
  kLog.info("✅ Discovered server: {} at {}:{}", record->name, record->host, record->port);
  auto list = servers.write();
  if (!list) {
    kLog.error("Discovered server list unusable: {}", list.error().message());
    return;
  }
  auto& entries = **list;
  // The id decides, not the name: two full names with the same server_id share one entry, and the
  // one resolved last fills it. An update replaces the whole record, discovered_at included.
  // Because the search comes before the size check, known servers are still updated when the list
  // is full.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const DiscoveredServer& s) { return s.id == record->id; });
  if (it != entries.end()) {
    *it = *record;
  } else if (entries.size() >= kMaxDiscoveredServers) {
    kLog.warn("⚠️ Discovered server list is full ({} servers); dropping {}", kMaxDiscoveredServers, record->name);
    return;
  } else {
    entries.push_back(*record);
  }
  // The list holds its own copy by now, so the record can be moved into the event. `list` is still
  // locked during the call.
  call(callback, DiscoveryEvent{DiscoveryEvent::Discovered{std::move(*record)}});
}

void on_removed(const std::string& fullname, ServerList& servers, const DiscoveryCallback* callback) {
  kLog.info("🔴 [trace] mDNS ServiceRemoved: {}", fullname);
  auto list = servers.write();
  if (!list) {
    kLog.error("Discovered server list unusable: {}", list.error().message());
    return;
  }
  auto& entries = **list;
  // A removal carries only the full name, while the id may have come from TXT, so ids are
  // collected before the entries are erased. The callbacks run after the erase, once per removed
  // entry.
  std::vector<DiscoveryEvent::Removed> matched;
  for (const DiscoveredServer& s : entries)
    if (s.name == fullname) matched.push_back({s.id, s.name});
  kLog.info("🔴 [trace] mDNS ServiceRemoved matched {} tracked server(s) for {}", matched.size(), fullname);
  std::erase_if(entries, [&](const DiscoveredServer& s) { return s.name == fullname; });
  for (auto& m : matched) call(callback, DiscoveryEvent{std::move(m)});
}

}  // namespace

nlohmann::ordered_json to_json(const DiscoveredServer& server) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = server.id;
  j["name"] = server.name;
  j["host"] = server.host;
  j["port"] = server.port;
  j["discovered_at"] = server.discovered_at;
  j["user_name"] = optional_text(server.user_name);
  j["user_picture_url"] = optional_text(server.user_picture_url);
  j["user_initials"] = optional_text(server.user_initials);
  j["tls"] = server.tls;
  j["pairing_required"] = server.pairing_required;
  return j;
}

Result<nlohmann::ordered_json, std::string> serialize_discovered_server(const DiscoveredServer& server) {
  // Every text member is UTF-8 by construction (TXT values that are not
  // read as ""), but the full name comes from the network: a JSON writer
  // would refuse it when it is not.
  for (const std::string* text : {&server.id, &server.name, &server.host}) {
    // The id can be the full name too, hence the check on both. The user_* texts need none, as
    // txt_property has already replaced invalid bytes with "".
    if (!utf8::is_valid(*text)) return fail(std::string("invalid UTF-8 in a discovered server's name"));
  }
  return to_json(server);
}

std::vector<DiscoveredServer> DiscoveryClient::snapshot() const {
  // A client without a list, like a poisoned lock, reads as "no servers"; callers cannot tell
  // these from an empty network.
  if (!servers) return {};
  auto list = servers->read();
  if (!list) return {};
  // The copy is made before `list` is destroyed, so the read lock covers it.
  return **list;
}

DiscoveryClient discovery_with_daemon(std::shared_ptr<MdnsDaemon> daemon) {
  return DiscoveryClient{std::move(daemon), std::make_shared<ServerList>("discovered server list poisoned"),
                         std::make_shared<SearchFlag>("mDNS search flag poisoned", false)};
}

std::optional<std::string> txt_property(const ResolvedService& service, std::string_view key) {
  for (const TxtProperty& p : service.txt) {
    // The first entry with the key settles the result, even if it has no value; later duplicates
    // are not looked at. The match is case-sensitive.
    if (p.key != key) continue;
    if (!p.value || !utf8::is_valid(*p.value)) return std::string();
    return *p.value;
  }
  return std::nullopt;
}

std::optional<DiscoveredServer> build_discovered_server(const ResolvedService& service) {
  DiscoveredServer s;
  // The full name serves as the id when TXT has no server_id, so such a server gets a new entry if
  // its instance label changes.
  s.id = txt_property(service, "server_id").value_or(service.fullname);

  std::optional<std::string> preferred;
  std::optional<std::string> fallback;
  for (const std::string& text : service.addresses) {
    // Only IPv6 text contains a colon. parse_ipv4 would reject it as well; testing here lets the
    // log say why.
    if (text.find(':') != std::string::npos) {
      kLog.debug("🔍 Skipping IPv6 address: {}", text);
      continue;
    }
    const std::optional<std::uint32_t> v4 = parse_ipv4(text);
    if (!v4) continue;
    if ((*v4 >> 24) == 127) {
      kLog.debug("🔍 Skipping loopback address: {}", text);
      continue;
    }
    if (in_virtual_network(*v4)) {
      kLog.debug("🔍 Found VM/container network address (fallback): {}", text);
      if (!fallback) fallback = text;
    } else {
      kLog.debug("🔍 Found preferred LAN address: {}", text);
      if (!preferred) preferred = text;
    }
  }
  if (preferred) {
    s.host = std::move(*preferred);
  } else if (fallback) {
    s.host = std::move(*fallback);
  } else {
    kLog.warn("⚠️ No suitable address found for server: {}", service.fullname);
    return std::nullopt;
  }

  // on_removed compares this with the removal's full name, so it must stay exactly as the daemon
  // gave it, escapes included.
  s.name = service.fullname;
  s.port = service.port;
  s.discovered_at = unix_seconds_now();
  s.user_name = txt_property(service, "user_name");
  s.user_picture_url = txt_property(service, "user_picture_url");
  s.user_initials = txt_property(service, "user_initials");
  // An absent property compares unequal to any text, so both flags default to false. The match is
  // exact: "HTTPS" or "1" also gives false.
  s.tls = txt_property(service, "protocol") == "https";
  s.pairing_required = txt_property(service, "pairing_required") == "true";
  return s;
}

void handle_browse_event(const BrowseEvent& event, ServerList& servers, SearchFlag& search_active,
                         const DiscoveryCallback* callback) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SearchStarted>) {
          on_search_started(search_active, callback);
        } else if constexpr (std::is_same_v<E, ServiceFound>) {
          // Reported once it resolves.
        } else if constexpr (std::is_same_v<E, ServiceResolved>) {
          on_resolved(e.service, servers, callback);
        } else if constexpr (std::is_same_v<E, ServiceRemoved>) {
          on_removed(e.fullname, servers, callback);
        } else {
          // Takes whatever the tests above did not, today only SearchStopped. A new BrowseEvent
          // alternative needs its own branch, or it would be reported as a stop.
          kLog.info("⏹️  mDNS search stopped");
          call(callback, DiscoveryEvent{DiscoveryEvent::Stopped{}});
        }
      },
      event);
}

// The parameters are taken by value so that the coroutine's frame owns them across each
// suspension; references could dangle once the caller returns.
rt::Awaitable<void> run_mdns_browse_loop(rt::MpscReceiver<BrowseEvent> events, std::shared_ptr<ServerList> servers,
                                         std::shared_ptr<SearchFlag> search_active,
                                         std::shared_ptr<const DiscoveryCallback> callback) {
  for (;;) {
    auto next = events.recv();
    std::optional<BrowseEvent> event = co_await std::move(next);
    // No event means the channel is closed and drained, which ends the task.
    if (!event) break;
    handle_browse_event(*event, *servers, *search_active, callback.get());
  }
}

Result<void, std::string> browse_media_servers(const DiscoveryClient& discovery, std::shared_ptr<rt::Runtime> runtime,
                                               DiscoveryCallback callback) {
  kLog.info("🔍 Starting mDNS server discovery for: {}", kServiceType);
  if (!discovery.daemon) return fail(std::string("no mDNS daemon"));
  auto browse = discovery.daemon->browse(kServiceType);
  if (!browse) return fail(std::move(browse).error());
  std::shared_ptr<const DiscoveryCallback> shared_callback;
  // An empty function leaves the pointer null, which call() treats as no callback.
  if (callback) shared_callback = std::make_shared<const DiscoveryCallback>(std::move(callback));
  // The shared_ptr keeps the closure below copyable around the receiver. The receiver is moved out
  // when the closure runs, so the closure can start the loop only once.
  auto receiver = std::make_shared<rt::MpscReceiver<BrowseEvent>>(std::move(*browse));
  // Events sent before the task first runs wait in the channel. The closure holds the list and the
  // flag but not the daemon: holding it would keep the daemon alive, and the channel open, for as
  // long as the task waits.
  runtime->spawn("mdns-browse", [receiver, servers = discovery.servers, active = discovery.search_active,
                                 cb = std::move(shared_callback)]() -> rt::Awaitable<void> {
    return run_mdns_browse_loop(std::move(*receiver), servers, active, cb);
  });
  return {};
}

}  // namespace vorn::beacon::discovery
