#include "net_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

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

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_fn);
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
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

GSource* net_timer(Duration delay, std::function<void()> fn) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms));
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_fn);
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
