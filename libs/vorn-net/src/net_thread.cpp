#include "net_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gio/gio.h>

#include "vorn/base/panic.hpp"
#include "vorn/runtime/named_thread.hpp"

namespace vorn::net::detail {

namespace {

struct NetThread {
  GMainContext* context = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  GThread* thread = nullptr;  // the GLib view of the running thread
};

NetThread& net_thread() {
  static NetThread* const t = [] {
    // GIO loads its modules (TLS backend, proxy resolver, settings backend)
    // on first use. Loaded here, before any request, they cannot still be
    // loading on the network thread while the process exits: a library
    // opened during the exit runs GObject's set-up a second time and aborts.
    //
    // The socket address types are registered first, on this thread. GLib
    // registers a type on its first use; the settings backend's own thread
    // does so for them while it connects to the session bus, and a session
    // made meanwhile on "vorn-net" initialises its class (holding GObject's
    // class lock) and needs the same types: each thread then waits for the
    // other for good (seen as a test stuck in HttpClient::create).
    g_type_ensure(G_TYPE_INET_ADDRESS);
    g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_NETWORK_ADDRESS);
    g_type_ensure(G_TYPE_PROXY_ADDRESS);
    g_type_ensure(G_TYPE_SOCKET_CLIENT);
    g_tls_backend_get_default();
    g_proxy_resolver_get_default();
    auto* nt = new NetThread;  // lives for the process, as does the thread
    nt->context = g_main_context_new();
    auto h = rt::run_on_named_thread("vorn-net", 0, [nt] {
      g_main_context_push_thread_default(nt->context);
      GMainLoop* loop = g_main_loop_new(nt->context, FALSE);
      {
        std::lock_guard lock(nt->m);
        nt->thread = g_thread_self();
        nt->ready = true;
      }
      nt->cv.notify_all();
      g_main_loop_run(loop);  // never quits
      g_main_loop_unref(loop);
    });
    if (!h) vorn::panic("cannot start the vorn-net thread: " + h.error().message());
    std::unique_lock lock(nt->m);
    nt->cv.wait(lock, [nt] { return nt->ready; });
    return nt;  // dropping the handle detaches the thread
  }();
  return *t;
}

// The functions handed to GLib sources are made on one thread and run or
// dropped on another. GLib's own locks order that, but they are invisible
// to ThreadSanitizer (GLib is not built with it); taking this mutex around
// the hand-over states the order in a form it sees. Never held while a
// function runs.
std::mutex g_handoff;

void* hand_over(std::function<void()> fn) {
  std::lock_guard lock(g_handoff);
  return new std::function<void()>(std::move(fn));
}

gboolean run_once(gpointer data) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_handoff);
    fn = std::move(*static_cast<std::function<void()>*>(data));
  }
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) {
  std::function<void()>* fn = nullptr;
  {
    std::lock_guard lock(g_handoff);
    fn = static_cast<std::function<void()>*>(data);
  }
  delete fn;  // empty once run; otherwise its captures go outside the lock
}

}  // namespace

GMainContext* net_context() { return net_thread().context; }

bool on_net_thread() { return g_thread_self() == net_thread().thread; }

void run_on_net_thread(std::function<void()> fn) {
  if (on_net_thread()) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, hand_over(std::move(fn)), delete_fn);
  g_source_attach(source, net_context());
  g_source_unref(source);
}

void run_on_net_thread_and_wait(const std::function<void()>& fn) {
  if (on_net_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  run_on_net_thread([&] {
    fn();
    // Notified under the lock: the waiter's cv and mutex live on its stack
    // and go as soon as it sees `done`.
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

GSource* net_timer(Duration delay, std::function<void()> fn) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms));
  g_source_set_callback(source, run_once, hand_over(std::move(fn)), delete_fn);
  g_source_attach(source, net_context());
  return source;
}

void drop_timer(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace vorn::net::detail
