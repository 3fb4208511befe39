// The "http" plugin over libs/vorn-net.

#include "vorn/shell/plugins/http_plugin.hpp"

#include "lazy_http_client.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "vorn/log/log.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/core/resources.hpp"
#include "vorn/shell/plugins/scope.hpp"
#include "vorn/url/url.hpp"

namespace vorn::shell {

namespace {

using HJson = nlohmann::ordered_json;
const vorn::log::Logger kHttpLog("Vorn::shell::http");

// One request between "fetch" and its answer.
struct FetchRequest {
  // The request as admitted by "fetch". send_fetch changes only its own copy, so the URL here
  // remains the first one, as the "too many redirects" text needs.
  net::Request request;
  CommandGrant grant;
  std::atomic<bool> sent{false};
  std::atomic<bool> cancelled{false};
  Responder waiting;  // the fetch_send call, answered once
};

// A response body not yet handed over.
struct FetchBody {
  std::mutex mutex;
  // Empty once read; a body of zero bytes is still a value until then.
  std::optional<std::string> bytes;
};

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

Result<std::string, std::string> from_base64(const std::string& text) {
  // g_base64_decode skips characters outside its alphabet, so without this check bad text would
  // decode to wrong bytes and no error. Line breaks and the URL-safe `-` and `_` are refused too.
  for (char c : text) {
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return vorn::fail("invalid args `data` for command `fetch`: not Base64 text");
  }
  gsize n = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return out;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the request, following redirects only to URLs the scope admits.
rt::Awaitable<void> send_fetch(net::HttpClient client, std::shared_ptr<FetchRequest> fetch,
                               std::shared_ptr<Resources> resources) {
  // This copy changes from hop to hop. Redirects are switched off in the client so that each
  // target comes back here and passes the scope check before anything is sent to it.
  net::Request request = fetch->request;
  request.no_redirect = true;
  for (int hop = 0;; ++hop) {
    auto sending = client.send_async(nullptr, request);
    auto result = co_await std::move(sending);
    if (fetch->cancelled.load()) co_return;  // answered by fetch_cancel
    if (!result) {
      fetch->waiting.reject_text(std::string(net::kind_name(result.error().kind)) + ": " + result.error().text);
      co_return;
    }
    auto location = result->header("Location");
    if (is_redirect(result->status) && location) {
      // Tested before following, so kMaxRedirects redirects are followed and the next one is
      // refused: with a limit of 2, hops 0 and 1 go on and a redirect answered at hop 2 ends the
      // fetch.
      if (hop == kMaxRedirects) {
        fetch->waiting.reject_text("too many redirects from " + fetch->request.url);
        co_return;
      }
      auto base = url::Url::parse(request.url);
      auto next = base ? url::Url::parse(*location, *base) : base;
      if (!next) {
        fetch->waiting.reject_text("invalid redirect target " + std::string(*location));
        co_return;
      }
      auto admitted = check_url_scope(fetch->grant, next->href());
      if (!admitted) {
        fetch->waiting.reject_text(admitted.error());
        co_return;
      }
      request.url = *admitted;
      // 303 turns into GET for whatever method, 301 and 302 only for POST, and the body goes
      // together with its type. A PUT answered 302 is repeated as PUT with its body, as is a POST
      // answered 307.
      if (result->status == 303 || ((result->status == 301 || result->status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        request.content_type.clear();
      }
      continue;
    }
    auto body = std::make_shared<FetchBody>();
    body->bytes = std::move(result->body);
    HJson headers = HJson::array();
    // A list of pairs, not an object, so a name that occurs more than once keeps all its values.
    for (const auto& [name, value] : result->headers) headers.push_back(HJson::array({name, value}));
    HJson answer = HJson::object();
    answer["status"] = result->status;
    answer["statusText"] = result->reason;
    answer["url"] = request.url;
    answer["headers"] = std::move(headers);
    answer["rid"] = resources->add(body);
    fetch->waiting.resolve(std::move(answer));
    co_return;
  }
}

}  // namespace

std::function<net::HttpClient()> lazy_http_client(std::chrono::milliseconds connect_limit,
                                                  std::chrono::milliseconds deadline, std::size_t body_cap,
                                                  std::shared_ptr<const tls::TlsConfig> tls) {
  net::HttpSettings net_settings;
  net_settings.connect_limit = connect_limit;
  net_settings.deadline = deadline;
  net_settings.body_cap = body_cap;
  // A once_flag can be neither copied nor moved, and copies of the returned function must share
  // it, so both members live behind a shared_ptr.
  struct Client {
    std::once_flag once;
    std::optional<net::HttpClient> client;
  };
  auto lazy = std::make_shared<Client>();
  return [lazy, net_settings, tls = std::move(tls)]() -> net::HttpClient {
    // Threads that arrive together wait for the one that creates the client. If creation throws,
    // the flag stays unset and the next call tries again.
    std::call_once(lazy->once, [&] {
      lazy->client = net::HttpClient::create(net_settings, tls ? std::optional<tls::TlsConfig>(*tls) : std::nullopt);
    });
    return *lazy->client;
  };
}

// A fetch takes several calls: "fetch" checks and stores the request and answers its id,
// "fetch_send" answers with status, headers and a second id, and "fetch_read_body" exchanges that
// one for the bytes.
ShellPlugin http_plugin(HttpPluginSettings settings) {
  auto client_of = lazy_http_client(settings.connect_limit, settings.deadline, settings.body_cap, settings.tls);

  std::vector<PluginRow> rows;
  rows.push_back(sync_row("fetch", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string url, args::text(c, "url"));
    VORN_TRY(auto method, args::opt_text(c, "method"));
    VORN_TRY(auto headers, args::opt_value(c, "headers"));
    VORN_TRY(auto data, args::opt_text(c, "data"));
    VORN_TRY(std::string admitted, check_url_scope(c.grant, url));
    auto fetch = std::make_shared<FetchRequest>();
    fetch->grant = c.grant;
    fetch->request.url = admitted;
    fetch->request.method = method.value_or("GET");
    if (headers) {
      if (!headers->is_array()) return vorn::fail(invalid_args_text("fetch", "headers", "expected a list of [name, value]"));
      for (const auto& h : *headers) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
          return vorn::fail(invalid_args_text("fetch", "headers", "expected a list of [name, value]"));
        }
        std::string name = h[0].get<std::string>();
        // The content type has its own field in net::Request, so it is kept out of the header
        // list. With repeated entries the last one wins.
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
          fetch->request.content_type = h[1].get<std::string>();
        } else {
          fetch->request.headers.push_back({name, h[1].get<std::string>()});
        }
      }
    }
    if (data) {
      VORN_TRY(fetch->request.body, from_base64(*data));
      if (fetch->request.content_type.empty()) fetch->request.content_type = "application/octet-stream";
    }
    return HJson(resources_of(*c.app)->add(fetch));
  }));
  // A plain row, not sync_row: the answer comes later from send_fetch through the stored
  // responder.
  rows.push_back(PluginRow{"fetch_send", [client_of](Invoke& c) {
    auto rid = args::u64(c, "rid");
    if (!rid) return (void)c.responder.reject_text(rid.error());
    auto resources = resources_of(*c.app);
    auto fetch = resources->get<FetchRequest>(*rid);
    if (!fetch) return (void)c.responder.reject_text(invalid_resource_text(*rid));
    // exchange sets the flag and reads its old value in one step, so of two concurrent calls only
    // one goes on.
    if (fetch->sent.exchange(true)) return (void)c.responder.reject_text("the request was sent already");
    fetch->waiting = c.responder;
    auto runtime = rt::global_runtime();
    if (!runtime) return (void)c.responder.reject_text("no runtime to send the request on");
    kHttpLog.debug("fetching {}", fetch->request.url);
    runtime->spawn("http-fetch", send_fetch(client_of(), fetch, resources));
  }});
  rows.push_back(sync_row("fetch_read_body", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    auto body = resources_of(*c.app)->get<FetchBody>(rid);
    if (!body) return vorn::fail(invalid_resource_text(rid));
    std::lock_guard lock(body->mutex);
    // Null tells the caller that the body was handed over already: the first read gives all bytes
    // as Base64, every later one null.
    if (!body->bytes) return HJson(nullptr);
    HJson out = base64(*body->bytes);
    body->bytes.reset();
    return out;
  }));
  rows.push_back(sync_row("fetch_cancel", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    auto resources = resources_of(*c.app);
    auto fetch = resources->get<FetchRequest>(rid);
    if (!fetch) return vorn::fail(invalid_resource_text(rid));
    // The transfer runs out within its deadline; its result is dropped.
    fetch->cancelled = true;
    // The flag is set first, so a send_fetch that checks it from now on ends without answering a
    // second time.
    fetch->waiting.reject_text("the request was cancelled");
    resources->close(rid);
    return HJson(nullptr);
  }));
  rows.push_back(sync_row("fetch_cancel_body", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    auto resources = resources_of(*c.app);
    if (!resources->get<FetchBody>(rid)) return vorn::fail(invalid_resource_text(rid));
    resources->close(rid);
    return HJson(nullptr);
  }));
  return table_plugin("http", std::move(rows));
}

}  // namespace vorn::shell
