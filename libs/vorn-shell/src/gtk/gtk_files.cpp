// The GTK shell's URL-scheme server: the embedded files (decompressed on
// GLib's worker pool) and the custom schemes.

#include "gtk_shell.hpp"

#include <libsoup/soup.h>

#include <array>

namespace vorn::shell::gtk {
namespace {

std::string reason_phrase(int status) {
  const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
  return phrase != nullptr ? phrase : "Unknown";
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);  // the stream holds it
  auto owned_response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  WebKitURISchemeResponse* response = owned_response.get();
  std::string reason = r.reason.empty() ? reason_phrase(r.status) : r.reason;
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.mime_type.c_str());
  // With explicit headers WebKit takes the type from them, not from the
  // content type set above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.mime_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// One embedded-file request on its way through the worker pool.
struct AssetJob {
  std::shared_ptr<const EmbeddedAssets> assets;
  std::string path;
  std::string csp;
  SchemeResponse response;
};

void free_asset_job(gpointer data) { delete static_cast<AssetJob*>(data); }

SchemeResponse asset_response(const EmbeddedAssets& assets, const std::string& path, const std::string& csp) {
  auto asset = load_asset(assets, path);
  if (!asset) {
    kLog.error("❌ {}", asset.error());
    return SchemeResponse::text(500, "cannot read " + path);
  }
  if (!*asset) return SchemeResponse::text(404, "not found: " + path);
  SchemeResponse response;
  response.mime_type = (*asset)->mime_type;
  response.body = std::move((*asset)->bytes);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (response.mime_type == "text/html") response.headers.emplace_back("Content-Security-Policy", csp);
  return response;
}

// Worker pool thread: no GTK or WebKit here.
void asset_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  guarded("embedded file", [&] { job->response = asset_response(*job->assets, job->path, job->csp); });
  g_task_return_boolean(task, TRUE);
}

// GTK thread.
void asset_done(GObject*, GAsyncResult* result, gpointer data) {
  // The reference serve_embedded gave the task.
  auto request = GObjectPtr<WebKitURISchemeRequest>::adopt(static_cast<WebKitURISchemeRequest*>(data));
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  guarded("embedded file response", [&] { finish_scheme_request(request.get(), job->response); });
}

// A custom-scheme request waiting for its handler's answer: GTK thread only,
// from its creation to its release (GtkOwned carries it to whichever thread
// answers and back).
struct PendingSchemeRequest {
  explicit PendingSchemeRequest(WebKitURISchemeRequest* r) : request(GObjectPtr<WebKitURISchemeRequest>::ref(r)) {}
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;
  ~PendingSchemeRequest() { count_webkit_release(); }
  GObjectPtr<WebKitURISchemeRequest> request;
};

}  // namespace

void embedded_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  guarded("embedded file request", [&] {
    if (entry->handler) {
      entry->shell->serve_custom(*entry, request);
    } else {
      entry->shell->serve_embedded(request);
    }
  });
}

void free_scheme_entry(gpointer data) { delete static_cast<SchemeEntry*>(data); }

void GtkShell::serve_embedded(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    finish_scheme_request(request, SchemeResponse::text(400, "bad request"));
    return;
  }
  std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/index.html";
  if (host != "localhost") {
    finish_scheme_request(request, SchemeResponse::text(404, "not found"));
    return;
  }
  // Decompressing runs on GLib's worker pool (a large script or the
  // WebAssembly module would otherwise stall the window); the response is
  // finished back on the GTK thread.
  auto task = GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, asset_done, g_object_ref(request)));
  auto* job = new AssetJob{assets_, path, csp_, SchemeResponse::text(500, "cannot read " + path)};
  g_task_set_task_data(task.get(), job, free_asset_job);
  g_task_run_in_thread(task.get(), asset_worker);
}

void GtkShell::serve_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    // The request body is already in memory in the UI process.
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
      gssize n = g_input_stream_read(body.get(), chunk.data(), chunk.size(), nullptr, nullptr);
      if (n <= 0) break;
      req.body.insert(req.body.end(), chunk.data(), chunk.data() + n);
    }
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      if (w->view == view) req.window_label = w->label;
    }
  }
  if (view != nullptr) {
    if (const char* page = webkit_web_view_get_uri(view)) req.page_url = page;
  }
  SchemeResponder responder(answer_on_gtk<SchemeResponse>(
      GtkOwned(std::make_unique<PendingSchemeRequest>(request)), [](SchemeResponse r) { return r; },
      [](const PendingSchemeRequest& pending, const SchemeResponse& r) {
        finish_scheme_request(pending.request.get(), r);
      }));
  entry.handler(std::move(req), responder);
}

}  // namespace vorn::shell::gtk
