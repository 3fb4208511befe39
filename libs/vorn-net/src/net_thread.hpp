#pragma once
// The "vorn-net" thread: one GLib main context for the network layer.
//
// It holds the context on which the libsoup sessions are created, set up
// and released, where WebSocket I/O runs, and where the request timers fire.
// Started on first use, it lives until the process ends (its loop never
// quits; libsoup objects still queued on it are not worth a join at exit).
//
// Thread-safety: every function may be called from any thread.

#include <glib.h>

#include <functional>

#include "vorn/net/http.hpp"

namespace vorn::net::detail {

/// The thread's main context (started if need be).
[[nodiscard]] GMainContext* net_context();

/// True on the "vorn-net" thread.
[[nodiscard]] bool on_net_thread();

/// Runs fn on the thread soon (at once when called on it).
void run_on_net_thread(std::function<void()> fn);

/// Runs fn on the thread and waits for it (inline when called on it).
void run_on_net_thread_and_wait(const std::function<void()>& fn);

/// Calls fn once on the thread after `delay`, unless the returned source is
/// destroyed first (g_source_destroy; safe from any thread). The caller owns
/// one reference to the source (g_source_unref when done with it).
[[nodiscard]] GSource* net_timer(Duration delay, std::function<void()> fn);

/// Destroys and releases a source made by net_timer; null is ignored.
void drop_timer(GSource*& source);

}  // namespace vorn::net::detail
