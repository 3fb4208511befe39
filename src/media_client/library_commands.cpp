// Preferences, stream URL, search, media and library lists, discovered
// servers and the local server's id.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "media_client/command_bodies.hpp"
#include "media_client/client_state.hpp"

namespace vorn::vorn_client_commands {

namespace {

const vorn::log::Logger kLibraryLog("Vorn::vorn_client_commands");

using Json = nlohmann::ordered_json;

Result<client::Connection, std::string> current_connection_or_err(const VornClientState& state) {
  if (auto c = state.client.current_connection()) return std::move(*c);
  return fail(std::string(client::kNotConnected));
}

template <class Record>
using ListReader = Result<void, std::string> (*)(std::string_view, const std::function<void(Record&&)>&);

struct ListTexts {
  std::string_view request;  // the request could not be made
  std::string_view parse;    // the body did not read as the list
  std::string_view outer;    // the command's text around either
};

// GETs `path` on the current session and reads the body as a list of Record
// with `read` (the status is not looked at: a body that reads is the
// answer). Each record is written to the reply's text as soon as it is read,
// and the body goes with this frame's locals, before the reply is sent: the
// command's memory is the body and the text, never a tree of the list.
template <class Record>
rt::Awaitable<TextReply> fetch_list(const VornClientState& state, std::string path, ListReader<Record> read,
                                    ListTexts texts) {
  auto connection = current_connection_or_err(state);
  if (!connection) co_return fail(std::move(connection.error()));
  const client::ConnectionManager& manager = connection->manager();
  net::Request request = manager.authorized_get(manager.base_url() + path);
  request.body_cap = client::kListBodyCap;
  auto send_op = manager.http_client().send_async(state.client.runtime().value_or(nullptr), std::move(request));
  auto response = co_await std::move(send_op);
  auto outer = [&](std::string_view inner) { return fail(fmt::format(fmt::runtime(texts.outer), inner)); };
  if (!response) {
    if (response.error().kind == net::NetErrorKind::BodyTooLarge) co_return outer(texts.parse);
    co_return outer(texts.request);
  }
  const std::string& body = response->body;
  // The records come out about as long as the body; a quarter more is
  // reserved, which costs nothing until written.
  shell::JsonArrayText out(body.size() + body.size() / 4);
  auto listed = read(body, [&out](Record&& record) { out.push(client::to_json(record)); });
  if (!listed) co_return outer(texts.parse);
  co_return std::move(out).finish();
}

// What a preferences value holds, without its values: its keys.
std::string preference_keys(const Json& prefs) {
  if (!prefs.is_object()) return fmt::format("<{}>", prefs.type_name());
  std::string out = "keys [";
  bool first = true;
  for (const auto& [key, value] : prefs.items()) {
    (void)value;
    out += fmt::format("{}\"{}\"", first ? "" : ", ", key);
    first = false;
  }
  return out + "]";
}

}  // namespace

rt::Awaitable<Reply> set_prefs(Json prefs, StatePtr) {
  kLibraryLog.info("Saving preferences: {}", preference_keys(prefs));
  co_return Json(nullptr);
}

rt::Awaitable<Reply> get_prefs(StatePtr) {
  co_return Json{{"saved_servers", Json::array()},
                 {"default_quality", "auto"},
                 {"enable_downloads", true},
                 {"max_download_storage_mb", 10240}};
}

rt::Awaitable<Reply> get_stream_url(std::string media_id, StatePtr state) {
  auto connection = current_connection_or_err(*state);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return Json{{"url", connection->manager().base_url() + "/api/dash/" + client::percent_encode(media_id) +
                             "/manifest.mpd"}};
}

rt::Awaitable<TextReply> search_media(std::string query, StatePtr state) {
  auto op = fetch_list<client::Media>(*state, "/api/search/media?q=" + client::percent_encode(query),
                                      client::read_each_media,
                                      {"Failed to search media", "Failed to parse search results", "Search failed: {}"});
  co_return co_await std::move(op);
}

rt::Awaitable<TextReply> list_media(std::optional<std::string> library_id, StatePtr state) {
  const ListTexts all{"Failed to fetch media items", "Failed to parse media items", "Failed to get media: {}"};
  const ListTexts one{"Failed to fetch library media", "Failed to parse media items", "Failed to get media: {}"};
  auto op = library_id ? fetch_list<client::Media>(
                             *state, "/api/libraries/" + client::percent_encode(*library_id) + "/media",
                             client::read_each_media, one)
                       : fetch_list<client::Media>(*state, "/api/media", client::read_each_media, all);
  co_return co_await std::move(op);
}

rt::Awaitable<TextReply> list_libraries(StatePtr state) {
  auto op = fetch_list<client::Library>(*state, "/api/libraries", client::read_each_library,
                                        {"Failed to fetch libraries", "Failed to parse libraries",
                                         "Failed to get libraries: {}"});
  co_return co_await std::move(op);
}

rt::Awaitable<Reply> list_servers(StatePtr state) {
  Json out = Json::array();
  for (const auto& server : state->client.discovered_servers_snapshot())
    out.push_back(beacon::discovery::to_json(server));
  co_return out;
}

rt::Awaitable<Reply> get_local_server_id(RegistryPtr registry) {
  static constexpr std::string_view kLocalServerPlugin = "vorn-server";
  const Json none = Json{{"server_id", nullptr}};
  bool loaded = false;
  {
    auto lock_op = registry->lock();
    auto guard = co_await std::move(lock_op);
    for (const auto& id : guard->list_loaded_plugin_ids()) loaded = loaded || id == kLocalServerPlugin;
  }
  if (!loaded) co_return none;
  // The route is taken under the registry lock; the plugin runs without it.
  auto call = plugins::lifecycle::dispatch_plugin_command(registry, std::string(kLocalServerPlugin),
                                                         "get_local_server_id", Json::object());
  auto reply = co_await std::move(call);
  if (!reply) co_return none;
  co_return std::move(*reply);
}

}  // namespace vorn::vorn_client_commands
