// The GTK shell's IPC: script messages from the page bridge and their
// replies, and events to the pages.

#include "gtk_shell.hpp"

#include <openssl/rand.h>

#include "vorn/shell/core/ipc_message.hpp"

#include <array>
#include <chrono>

namespace vorn::shell::gtk {
namespace {

/// The pause between a batch the page has run and the next one, so that a
/// page kept busy by a flood still has time for input, its own timers and
/// assistive tools; the events meanwhile wait (state ones coalesce).
constexpr guint kPageBatchGapMs = 40;

/// The pages the bridge and the other start scripts are injected into.
constexpr const char* kBridgePages[] = {"vorn-app://localhost/*", nullptr};

// A fresh random text of 32 hex digits.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  VORN_EXPECT(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "no random bytes for the bridge token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// The first start script of an embedded page: it keeps the message handler
// and the window's token out of the page's reach and gives the bridge
// `__VORN_CHANNEL__.post(message)`, which sends the message, with the token
// and the sending page's address, as one JSON text. The handler itself is visible to every
// page of the view; a page the scripts were not injected into has no token,
// so what it posts is refused whatever the view shows when it is handled.
std::string channel_script(const std::string& token) {
  return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         std::string(kMessageHandler) + R"JS(;
  if (!handler) return;
  var token = ")JS" + token + R"JS(";
  Object.defineProperty(window, "__VORN_CHANNEL__", {
    value: Object.freeze({
      post: function (message) {
        message.token = token;
        message.url = location.href;
        return handler.postMessage(JSON.stringify(message));
      }
    }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

void add_embedded_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgePages, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace

gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  guarded("IPC message", [&] { w->shell->on_script_message(w, value, reply); });
  return TRUE;
}

Result<void, std::string> GtkShell::emit_script(PageFeeds& feeds, std::optional<std::string_view> target,
                                                std::string_view event, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(feeds.mutex);
    windows = feeds.windows;
  }
  if (windows.empty()) return {};
  // Built here, on the emitting thread; the GTK thread only joins the texts
  // of a batch and hands them to the page.
  std::string script = event_script(event, payload);
  std::optional<std::string> key = feeds.rules->key_of(event, payload);
  for (auto& w : windows) {
    if (target && w->label != *target) continue;
    if (!w->alive.load()) continue;
    if (w->outbox->push(event, key, script))
      invoke_on_main([weak = std::weak_ptr<WindowState>(w)] {
        if (auto live = weak.lock()) drain_page(live);
      });
  }
  return {};
}

Result<void, std::string> GtkShell::emit_deferred(PageFeeds& feeds, std::string_view event, const std::string& key,
                                                  std::shared_ptr<const std::function<std::string()>> payload_text) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(feeds.mutex);
    windows = feeds.windows;
  }
  for (auto& w : windows) {
    if (!w->alive.load()) continue;
    // Written on GLib's worker pool when the page takes it (see drain_page);
    // a newer state of the same key replaces it unwritten.
    auto make_call = [name = std::string(event), payload_text] { return event_script_of_text(name, (*payload_text)()); };
    if (w->outbox->push_deferred(event, key, std::move(make_call)))
      invoke_on_main([weak = std::weak_ptr<WindowState>(w)] {
        if (auto live = weak.lock()) drain_page(live);
      });
  }
  return {};
}

Result<void, std::string> GtkWindowHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  return GtkShell::emit_script(*feeds_, state_->label, event, payload);
}

void GtkShell::install_bridge(WebKitUserContentManager* ucm, const std::shared_ptr<WindowState>& w) {
  w->bridge_token = random_token();
  add_embedded_script(ucm, channel_script(w->bridge_token));
  for (const auto& source : context_.init_scripts) add_embedded_script(ucm, source);
  g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                        G_CALLBACK(script_message_cb), new WindowRef(w), free_window_ref, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
}

namespace {
// A batch handed to a page: its window and when it was handed over.
struct PageBatchSent {
  std::weak_ptr<WindowState> window;
  gint64 sent_us = 0;
};

// The page has run a batch (or the batch was lost with its page): the next
// one may go, sized by how long the page took over this one.
void page_batch_done_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageBatchSent> sent(static_cast<PageBatchSent*>(data));
  guarded("page batch", [&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      kLog.debug("window page batch ended with: {}", error->message);
      g_error_free(error);
    }
    auto w = sent->window.lock();
    if (!w) return;
    w->outbox->done(std::chrono::microseconds(g_get_monotonic_time() - sent->sent_us));
    // The next batch after a pause; a take stays arranged meanwhile, so an
    // event pushed in the pause posts nothing.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPageBatchGapMs,
        [](gpointer data) -> gboolean {
          guarded("page batch gap", [&] {
            if (auto live = static_cast<std::weak_ptr<WindowState>*>(data)->lock()) drain_page(live);
          });
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WindowState>(w), [](gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); });
  });
}

// Hands a written batch to the page; page_batch_done_cb follows.
void send_page_batch(const std::shared_ptr<WindowState>& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, page_batch_done_cb, new PageBatchSent{w, g_get_monotonic_time()});
}

// A batch whose first state is written on GLib's worker pool, for the page
// load it was taken in.
struct PageBatchWrite {
  std::weak_ptr<WindowState> window;
  std::uint64_t page_load = 0;
  PageOutbox::Batch batch;
  bool written = false;
};

void free_page_batch_write(gpointer data) { delete static_cast<PageBatchWrite*>(data); }

// Worker pool thread: no GTK or WebKit here.
void page_batch_write_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<PageBatchWrite*>(data);
  guarded("page batch writing", [&] {
    PageOutbox::write(job->batch);
    job->written = true;
  });
  g_task_return_boolean(task, TRUE);
}

// GTK thread: the batch is written; it goes to the page it was taken for.
// The batch stays in flight until then, so no other is taken meanwhile.
void page_batch_written_cb(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<PageBatchWrite*>(g_task_get_task_data(G_TASK(result)));
  guarded("page batch written", [&] {
    auto w = job->window.lock();
    if (!w || !w->alive.load() || w->view == nullptr) return;
    // A page loaded since: its readiness ended this batch and took the next.
    if (w->page_load != job->page_load) return;
    if (!w->page_ready || !job->written) {  // the page is loading, or the writing failed
      w->outbox->done();
      drain_page(w);
      return;
    }
    send_page_batch(w, job->batch.script);
  });
}
}  // namespace

void drain_page(const std::shared_ptr<WindowState>& w) {
  if (!w->alive.load() || w->view == nullptr) return;
  if (!w->page_ready) {
    w->outbox->pause();
    return;
  }
  auto batch = w->outbox->take();
  if (!batch) return;
  if (batch->dropped > 0)
    kLog.warn("⚠️ window {}: {} events dropped while the page was behind", w->label, batch->dropped);
  if (batch->events == 0) {  // only a drop to report
    w->outbox->done();
    drain_page(w);
    return;
  }
  if (batch->unwritten) {
    // A costly state (a whole queue) is written off the GTK thread.
    auto task = GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, page_batch_written_cb, nullptr));
    g_task_set_task_data(task.get(), new PageBatchWrite{w, w->page_load, std::move(*batch)}, free_page_batch_write);
    g_task_run_in_thread(task.get(), page_batch_write_worker);
    return;
  }
  send_page_batch(w, batch->script);
}

namespace {
// WebKit makes the values it hands over (a script message, a script's result)
// in a JS context of its own, which it drops after 10 s without use; the next
// value starts a new one. A reply value must belong to the context in use when
// it is returned: WebKit copies it out under that context's lock, so a string
// of an older context is interned in the newer one's table and left there
// dangling once the older context goes, and WebKit crashes when that table is
// next searched or torn down. A value made this recently is of the context
// still in use, since WebKit drops one only after 10 s without use.
constexpr gint64 kWebKitContextInUseUs = 5 * G_USEC_PER_SEC;

// The reply to one script message: GTK thread only, from its creation in the
// message handler to its release (GtkOwned carries it to whichever thread
// answers and back). Answered while its window lives; after that WebKit has
// dropped the page's side of it.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message, std::weak_ptr<WindowState> w)
      : reply(webkit_script_message_reply_ref(r)),
        context(GObjectPtr<JSCContext>::ref(message != nullptr ? jsc_value_get_context(message) : nullptr)),
        context_seen_us(g_get_monotonic_time()),
        window(std::move(w)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    count_webkit_release();
    webkit_script_message_reply_unref(reply);
  }
  // Answers in the message's context while WebKit still uses it; later, a
  // script run in the page first brings a value of the context in use now.
  void answer(std::string text) const;
  // Hands `text` to WebKit as a value of `in_use`, the context WebKit uses now.
  void answer_in(JSCContext* in_use, const std::string& text) const {
    auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(in_use, text.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
  }
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;  // the message's; null for a late answer
  gint64 context_seen_us;          // when WebKit last handed over a value of it
  std::weak_ptr<WindowState> window;
};

// A reply answered after its message's context may have been dropped: it
// waits for the page to run a no-op script, whose result is a value of the
// context WebKit uses now.
struct LateReply {
  std::unique_ptr<PendingReply> pending;
  std::string text;
};

void late_reply_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LateReply> late(static_cast<LateReply*>(data));
  guarded("late IPC reply", [&] {
    GError* error = nullptr;
    auto in_use =
        GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (error != nullptr) {
      kLog.debug("window page answered no context probe: {}", error->message);
      g_error_free(error);
    }
    auto w = late->pending->window.lock();
    if (!w || !w->alive.load()) return;
    // Made and returned in this callback, before WebKit's idle timer can
    // run again.
    if (in_use) {
      late->pending->answer_in(jsc_value_get_context(in_use.get()), late->text);
    } else {
      webkit_script_message_reply_return_error_message(late->pending->reply, "the page went away before its answer");
    }
  });
}

void PendingReply::answer(std::string text) const {
  auto w = window.lock();
  if (!w || !w->alive.load()) return;
  if (context && g_get_monotonic_time() - context_seen_us < kWebKitContextInUseUs) {
    answer_in(context.get(), text);
    return;
  }
  if (w->view == nullptr) return;
  auto* late = new LateReply{std::make_unique<PendingReply>(reply, nullptr, window), std::move(text)};
  webkit_web_view_evaluate_javascript(w->view, "0", -1, nullptr, nullptr, nullptr, late_reply_cb, late);
}

}  // namespace

void GtkShell::on_script_message(const std::shared_ptr<WindowState>& w, JSCValue* value,
                                 WebKitScriptMessageReply* reply) {
  // The reply text is made on the answering thread; only the hand-over to
  // WebKit runs on the GTK thread.
  Responder responder(answer_on_gtk<Reply>(
      GtkOwned(std::make_unique<PendingReply>(reply, value, w)), [](Reply r) { return reply_text(std::move(r)); },
      [](const PendingReply& pending, std::string text) { pending.answer(std::move(text)); }));

  if (!w->alive.load() || w->view == nullptr) return;  // the window is going away
  // One JSON text per message: a single string crosses from the page and is
  // read once here, instead of one JSC call per field.
  Result<IpcMessage, std::string> read = fail(std::string("invalid IPC message"));
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    read = read_ipc_message(text != nullptr ? text : "");
    g_free(text);
  }
  if (!read) {
    responder.reject_text(read.error());
    return;
  }
  IpcMessage& message = *read;
  // Who sent it is fixed by the message itself: the token proves that the
  // sending page is one the bridge was injected into, and the address is
  // that page's when it sent. What the view shows now does not matter.
  std::string url = std::move(message.url);
  bool embedded = !w->bridge_token.empty() && message.token == w->bridge_token && is_embedded_url(url.c_str());
  if (!embedded) {
    // Only for the log and the capability check's refusal.
    const char* shown = webkit_web_view_get_uri(w->view);
    url = shown != nullptr ? shown : "";
  }
  const std::string& kind = message.kind;
  if (kind == "ready") {
    // Events carry the core's state: only pages of the embedded interface
    // get them. A foreign page leaves them queued.
    if (embedded) {
      w->page_ready = true;
      ++w->page_load;
      // A batch still in flight belonged to the document before this one.
      w->outbox->done();
      drain_page(w);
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
  call.command = std::move(message.cmd);
  call.origin = CallOrigin{w->label, w->label, embedded, std::move(url)};
  call.body = std::move(message.body);
  call.responder = std::move(responder);
  router_->route(std::move(call));
}

}  // namespace vorn::shell::gtk
