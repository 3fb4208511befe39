// The GTK shell's IPC: script messages from the page bridge and their
// replies, and events to the pages.

#include "gtk_shell.hpp"

namespace vorn::shell::gtk {
namespace {

/// Events queued for a page that has not said "ready" yet; the oldest are
/// dropped beyond this, so a page that never loads cannot grow memory.
constexpr std::size_t kMaxPendingEvents = 10000;

}  // namespace

gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  guarded("IPC message", [&] { w->shell->on_script_message(w, value, reply); });
  return TRUE;
}

Result<void, std::string> GtkShell::emit_script(std::optional<std::string> target, std::string_view event,
                                                const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  // Built here, on the emitting thread; the GTK thread only delivers it.
  std::string script = event_script(event, payload);
  invoke_on_main([weak = weak_from_this(), target = std::move(target), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<WindowState>> windows;
    {
      std::lock_guard lock(self->mutex_);
      windows = self->windows_;
    }
    for (auto& w : windows) {
      if (target && w->label != *target) continue;
      if (w->alive.load()) self->deliver(*w, script);
    }
  });
  return {};
}

void GtkShell::deliver(WindowState& w, const std::string& script) {
  if (!w.page_ready) {
    if (w.pending_scripts.size() >= kMaxPendingEvents) {
      w.pending_scripts.pop_front();
      if (w.dropped_scripts++ == 0) kLog.warn("⚠️ window {}: page not ready, dropping old events", w.label);
    }
    w.pending_scripts.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::flush(WindowState& w) {
  while (w.page_ready && !w.pending_scripts.empty()) {
    std::string script = std::move(w.pending_scripts.front());
    w.pending_scripts.pop_front();
    deliver(w, script);
  }
}

namespace {
// The reply to one script message, answered on the GTK thread while its
// window lives (after that WebKit has dropped the page's side of it).
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<WindowState> w)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)), window(std::move(w)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  std::weak_ptr<WindowState> window;
};

std::string jsc_string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> v = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return {};
  gchar* s = jsc_value_to_string(v.get());
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The script message carries either "args" (JSON) or "raw" (the Base64 text
// of a byte payload: typed arrays do not survive the message's structured
// clone into this process as typed arrays).
Result<InvokeBody, std::string> read_args(JSCValue* message) {
  GObjectPtr<JSCValue> raw = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "raw"));
  if (raw && jsc_value_is_string(raw.get())) {
    gchar* text = jsc_value_to_string(raw.get());
    gsize size = 0;
    guchar* bytes = g_base64_decode(text, &size);
    g_free(text);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    return InvokeBody(std::move(out));
  }
  GObjectPtr<JSCValue> args = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "args"));
  if (!args || jsc_value_is_undefined(args.get())) return InvokeBody(nlohmann::json::object());
  gchar* text = jsc_value_to_json(args.get(), 0);
  if (text == nullptr) return vorn::fail(std::string("the arguments cannot be sent as JSON"));
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return vorn::fail(std::string("the arguments cannot be sent as JSON"));
  return InvokeBody(std::move(parsed));
}
}  // namespace

void GtkShell::on_script_message(const std::shared_ptr<WindowState>& w, JSCValue* value,
                                 WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), w);
  Responder responder([pending](Reply r) {
    std::string text = reply_text(r);
    invoke_on_main([pending, text = std::move(text)] {
      auto window = pending->window.lock();
      if (!window || !window->alive.load()) return;
      JSCValue* v = jsc_value_new_string(pending->context.get(), text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  });

  if (!w->alive.load() || w->view == nullptr) return;  // the window is going away
  if (!jsc_value_is_object(value)) {
    responder.reject_text("invalid IPC message");
    return;
  }
  std::string kind = jsc_string_property(value, "kind");
  if (kind == "ready") {
    // Events carry the core's state: only pages of the embedded interface
    // get them. A foreign page in the window leaves them queued.
    if (is_embedded_url(webkit_web_view_get_uri(w->view))) {
      w->page_ready = true;
      flush(*w);
    }
    responder.resolve(nullptr);
    return;
  }
  if (kind != "invoke") {
    responder.reject_text("invalid IPC message");
    return;
  }
  Invoke call;
  call.app = this;
  call.command = jsc_string_property(value, "cmd");
  const char* uri = webkit_web_view_get_uri(w->view);
  call.origin = CallOrigin{w->label, w->label, is_embedded_url(uri), uri != nullptr ? uri : ""};
  auto body = read_args(value);
  call.responder = responder;
  if (!body) {
    responder.reject_text(body.error());
    return;
  }
  call.body = std::move(*body);
  router_->route(std::move(call));
}

}  // namespace vorn::shell::gtk
