/*
 * Turns raw UDP answers into a sorted list of distinct servers. A datagram is parsed as JSON
 * through the record description below, checked for an id and an address, and then offered to the
 * collector, which drops repeats and stops growing at its cap. Unusable datagrams are skipped
 * without an error, so one bad answer does not end a discovery.
 */
#include "vorn/jellyfin/discover.hpp"

#include <algorithm>
#include <tuple>

#include <vorn/json/codec.hpp>

namespace vorn::json {

template <>
struct RecordOf<jellyfin::discover::DiscoveryReply> {
  // The field order is also the element order of the array form, so moving a field changes how
  // arrays are read.
  static constexpr auto def() {
    using R = jellyfin::discover::DiscoveryReply;
    return record<R>("DiscoveryReply", field("Address", &R::address, Presence::optional),
                     field("Id", &R::id, Presence::optional), field("Name", &R::name, Presence::optional));
  }
};

}  // namespace vorn::json

namespace vorn::jellyfin::discover {

std::string JellyfinError::message() const { return "Jellyfin LAN discovery failed: " + text; }

Result<DiscoveryReply, std::string> parse_discovery_reply(std::string_view text) {
  auto r = json::from_text<DiscoveryReply>(text);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

std::optional<JellyfinLanServer> jellyfin_server_from_reply(std::span<const std::uint8_t> datagram) {
  // The view carries the datagram's size, so no terminating zero is needed.
  auto reply = parse_discovery_reply(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  if (!reply) return std::nullopt;
  if (!reply->id || reply->id->empty()) return std::nullopt;
  if (!reply->address || reply->address->empty()) return std::nullopt;
  std::string name = reply->name && !reply->name->empty() ? std::move(*reply->name) : std::string("Jellyfin");
  return JellyfinLanServer{std::move(*reply->id), std::move(name), std::move(*reply->address)};
}

nlohmann::ordered_json serialize_jellyfin_lan_server(const JellyfinLanServer& server) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = server.id;
  j["name"] = server.name;
  j["address"] = server.address;
  return j;
}

nlohmann::ordered_json serialize_jellyfin_lan_servers(const std::vector<JellyfinLanServer>& servers) {
  // Starting from array() makes an empty list come out as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : servers) list.push_back(serialize_jellyfin_lan_server(s));
  return list;
}

bool ServerCollector::add(std::span<const std::uint8_t> datagram) {
  auto server = jellyfin_server_from_reply(datagram);
  if (!server) return false;
  const bool known =
      std::any_of(servers_.begin(), servers_.end(), [&](const JellyfinLanServer& s) { return s.id == server->id; });
  // With 256 servers held, a new id is refused, and those already kept are not replaced.
  if (known || servers_.size() >= kMaxServers) return false;
  servers_.push_back(std::move(*server));
  return true;
}

std::vector<JellyfinLanServer> ServerCollector::take_sorted() {
  // std::string compares as unsigned bytes: UTF-8 order, case-sensitive.
  std::sort(servers_.begin(), servers_.end(), [](const JellyfinLanServer& a, const JellyfinLanServer& b) {
    // Ids are unique here, so equal names still have one fixed order.
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  // Leaves the collector empty, so a second call returns nothing until more answers are added.
  return std::exchange(servers_, {});
}

}  // namespace vorn::jellyfin::discover
