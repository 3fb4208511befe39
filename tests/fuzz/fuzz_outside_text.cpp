// Readers of outside bytes that are not JSON records: URLs (as typed, as
// links and as deep links of the application's own scheme), the sign-in
// callback server's request head, update signatures and keys, ".env" lines
// and the local-network discovery answers. Each input is refused with an
// error, or it reads into something that holds the reader's promise.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/env_file.hpp"
#include "round_trip.hpp"
#include "vorn/jellyfin/discover.hpp"
#include "vorn/plugin_oauth/http_request.hpp"
#include "vorn/shell/plugins/minisign.hpp"
#include "vorn/url/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A URL that parses serialises to a text that parses to the same URL.
void url_reparses(const vorn::Result<vorn::url::Url, std::string>& parsed) {
  if (!parsed) {
    (void)parsed.error().size();
    return;
  }
  auto again = vorn::url::Url::parse(parsed->href());
  check(again.has_value() && again->href() == parsed->href());
  check(again->scheme() == parsed->scheme() && again->host() == parsed->host() &&
        again->pathname() == parsed->pathname() && again->search() == parsed->search() &&
        again->hash() == parsed->hash() && again->port() == parsed->port());
}

void urls(std::string_view text) {
  url_reparses(vorn::url::Url::parse(text));
  static const auto base = vorn::url::Url::parse("https://user:pw@media.example:8096/web/index.html?x=1#top");
  check(base.has_value());
  url_reparses(vorn::url::Url::parse(text, *base));
  // A deep link arrives as one launch argument of the application's scheme.
  const std::string link = "vorn://" + std::string(text);
  auto parsed = vorn::url::Url::parse(link);
  url_reparses(parsed);
  if (parsed) check(parsed->scheme() == "vorn");
}

// The request head: views into the bytes given, and a complete head is
// complete at its own length and no earlier.
void request_head(std::string_view bytes) {
  using vorn::plugin_oauth::HttpParse;
  vorn::plugin_oauth::HttpRequest request;
  const auto result = vorn::plugin_oauth::parse_http_request(bytes, request);
  check(request.header_count <= vorn::plugin_oauth::kMaxHeaders);
  const auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
  };
  check(inside(request.method) && inside(request.target));
  for (std::size_t i = 0; i < request.header_count; ++i)
    check(inside(request.headers[i].name) && inside(request.headers[i].value) && !request.headers[i].name.empty());
  if (result != HttpParse::Complete) return;
  check(request.head_length >= 4 && request.head_length <= bytes.size());
  check(bytes.substr(request.head_length - 4, 4) == "\r\n\r\n");
  check(!request.method.empty() && !request.target.empty());
  check(request.minor_version == 0 || request.minor_version == 1);
  vorn::plugin_oauth::HttpRequest alone;
  check(vorn::plugin_oauth::parse_http_request(bytes.substr(0, request.head_length), alone) == HttpParse::Complete &&
        alone.head_length == request.head_length);
  vorn::plugin_oauth::HttpRequest shorter;
  check(vorn::plugin_oauth::parse_http_request(bytes.substr(0, request.head_length - 1), shorter) ==
        HttpParse::Partial);
}

// A signature over a fixed manifest with a fixed key: whatever verifies
// names a trusted comment that stands in the signature file.
void signatures(std::string_view text) {
  namespace minisign = vorn::shell::minisign;
  if (auto key = minisign::parse_public_key(text)) (void)key->key_id;
  if (auto key = minisign::parse_encoded_public_key(text)) (void)key->key_id;
  static const auto key = minisign::parse_public_key(
      "untrusted comment: minisign public key C1F93B81177947D8\n"
      "RWTYR3kXgTv5wSuOOPoIPuZ712d8R02U6uICGriFgXC+Ff006K/FyHyw\n");
  check(key.has_value());
  static constexpr std::string_view manifest =
      "{\"version\": \"1.6.0\", \"date\": \"2026-12-01T12:00:00Z\", \"notes\": \"Signed by the minisign tool\"}\n";
  if (auto comment = minisign::verify(*key, manifest, text)) check(text.find(*comment) != std::string_view::npos);
}

// ".env" lines, split as the loader splits the file: a name of name bytes,
// and nothing the environment would cut short.
void env_lines(std::string_view text) {
  while (true) {
    const auto end = text.find('\n');
    if (auto parsed = vorn::env_file::parse_line(text.substr(0, end)); parsed && *parsed) {
      const auto& [key, value] = **parsed;
      check(!key.empty() && key.find('=') == std::string::npos);
      check(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A discovery answer names a server with an id, a name and an address, and
// the collector takes an id once.
void discovery(std::string_view text) {
  namespace discover = vorn::jellyfin::discover;
  if (auto reply = discover::parse_discovery_reply(text); !reply) (void)reply.error().size();
  const std::span datagram(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto server = discover::jellyfin_server_from_reply(datagram);
  discover::ServerCollector collector;
  check(collector.add(datagram) == server.has_value());
  check(!collector.add(datagram));
  if (!server) return;
  check(!server->id.empty() && !server->name.empty() && !server->address.empty());
  const auto shown = discover::serialize_jellyfin_lan_server(*server).dump();
  const auto back = nlohmann::json::parse(shown);
  check(back.at("id") == server->id && back.at("name") == server->name && back.at("address") == server->address);
  const auto taken = collector.take_sorted();
  check(taken.size() == 1 && taken.front() == *server);
}

}  // namespace

void fuzz::outside_text(std::string_view text) {
  urls(text);
  request_head(text);
  signatures(text);
  env_lines(text);
  discovery(text);
}
