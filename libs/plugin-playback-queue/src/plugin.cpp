/*
 * Connects the queue logic to the application: page commands, the player's playlist event, two
 * timers and the exit hook become messages on one channel, and a single coroutine takes them off
 * and calls QueueHost. That coroutine finishes one message before it receives the next, which is
 * why the queue state needs no lock. Ports built over the coroutine's own locals carry the effects
 * out as page events, timers, warm-ups and file writes. Callers that want an answer put a oneshot
 * sender into their message and await the other end, the page commands in tasks of their own.
 */
#include <vorn/queue_host/plugin.hpp>

#include <vorn/json/parse.hpp>
#include <vorn/native_player/hooks.hpp>
#include <vorn/net/http.hpp>
#include <vorn/playback_queue/effects.hpp>
#include <vorn/playback_queue/events.hpp>
#include <vorn/queue_host/host.hpp>
#include <vorn/queue_host/queue_file.hpp>
#include <vorn/queue_host/queue_writer.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/runtime/timeout.hpp>
#include <vorn/shell/core/app_handle.hpp>
#include <vorn/shell/core/builder.hpp>
#include <vorn/shell/core/ipc.hpp>

#include <nlohmann/json.hpp>

#include <atomic>

namespace vorn::queue_host {

namespace pq = vorn::playback_queue;

namespace {

constexpr const char* kPluginName = "playback-queue";
// The two ways a request can fail in transport: the channel did not take the message, or it took
// it but the reply sender went away without an answer.
constexpr const char* kGone = "queue actor gone";
constexpr const char* kDropped = "queue actor dropped";

// Warm-ups in flight; a third is dropped, so hung hosts cannot pin the
// network thread's connections.
std::atomic<int> g_warm_ups{0};
constexpr int kMaxWarmUps = 2;

// Gives a warm-up's place back however its task ends (done, failed or
// dropped with the runtime).
struct WarmUpSlot {
  // Constructing a slot does not count anything: warm_up_url has already raised the counter by
  // then. Copying is deleted because each slot's destructor lowers the counter once, so a copy
  // would give the same place back twice.
  WarmUpSlot() = default;
  WarmUpSlot(const WarmUpSlot&) = delete;
  WarmUpSlot& operator=(const WarmUpSlot&) = delete;
  ~WarmUpSlot() { g_warm_ups.fetch_sub(1); }
};

// Everything the host task owns besides the QueueHost.
struct HostTask {
  // The port closures hold a reference to this struct, so it has to outlive the QueueHost that
  // owns them.
  shell::AppHandle* app;
  rt::MpscSender<QueueHostMessage> self;
  rt::TaskHandle timer;
  rt::TaskHandle write_behind;
  // Number of the latest arming; a WriteBehind message carrying an older number is ignored.
  std::uint64_t write_behind_generation = 0;
};

// The dwell timer changes nothing itself: after the sleep it sends TimerFired as an ordinary
// dispatch, so the reducer runs on the host task like for any other event. The effects in the
// reply are not needed here, since the host has already acted on them.
rt::Awaitable<void> queue_timer_task(std::uint64_t after_ms, rt::MpscSender<QueueHostMessage> sender) {
  co_await rt::sleep_for(std::chrono::milliseconds(after_ms));
  auto [tx, rx] = rt::oneshot<Result<pq::Effects, std::string>>();
  msg::Dispatch d{std::make_unique<pq::QueueEvent>(pq::event::TimerFired{}), std::move(tx)};
  if (!sender.try_send(std::move(d))) co_return;
  (void)co_await rx.recv();
}

// The generation is fixed when the task is created and travels with the message, so the host can
// tell which arming it belongs to.
rt::Awaitable<void> write_behind_task(std::chrono::milliseconds delay, std::uint64_t generation,
                                      rt::MpscSender<QueueHostMessage> sender) {
  co_await rt::sleep_for(delay);
  (void)sender.try_send(msg::WriteBehind{generation});
}

// The closures keep references to `t` and `writer`, so both must stay alive and in place as long
// as the returned ports are used. They run on the host task, inside QueueHost's methods.
HostPorts make_ports(HostTask& t, QueueWriter& writer) {
  HostPorts p;
  p.now = [] { return HostClock::now(); };
  p.emit = [&t](std::string_view event, const nlohmann::ordered_json& payload) { (void)t.app->emit(event, payload); };
  p.emit_snapshot = [&t](pq::QueueSnapshot snapshot) {
    // One state: a page that is behind gets the latest, written when it is sent.
    auto shared = std::make_shared<const pq::QueueSnapshot>(std::move(snapshot));
    (void)t.app->emit_state(kSnapshotEvent, "", [shared] { return pq::serialize_queue_snapshot(*shared); });
  };
  p.set_timer = [&t](std::uint64_t after_ms) {
    t.timer.abort();
    t.timer = rt::global_runtime()->spawn("queue-dwell-timer", queue_timer_task(after_ms, t.self));
  };
  p.cancel_timer = [&t] {
    t.timer.abort();
    t.timer = {};
  };
  // Each arming replaces the one before, so a burst of dispatches ends in one delayed write. The
  // abort cannot take back a message that is already in the channel; raising the generation makes
  // that one stale.
  p.arm_write_behind = [&t](std::chrono::milliseconds delay) {
    t.write_behind.abort();
    t.write_behind = rt::global_runtime()->spawn("queue-write-behind",
                                                 write_behind_task(delay, ++t.write_behind_generation, t.self));
  };
  p.warm_up = [](std::string url) { warm_up_url(std::move(url)); };
  p.sync_loop = [&t](pq::Repeat r) { native_player::sync_player_loop(*t.app, r); };
  // Written behind, on the writer's thread; the writer retries a failed write itself.
  p.persist = [&writer](const pq::QueueSnapshot& s) -> Result<void, std::string> {
    // Reports success as soon as the snapshot is handed over, so the host clears its dirty flag
    // here and leaves its own retry path unused. From then on a flush has to ask the writer, too,
    // and not only the host.
    writer.submit(s);
    return {};
  };
  return p;
}

// The order of the locals matters, as they are destroyed in reverse: the final hand-over runs
// first, then the host goes, then the writer finishes and joins its thread, and only then the file
// and the task handles go. Moving one of them up or down could leave a closure or the writer's
// thread with a dangling reference.
rt::Awaitable<void> run_queue_host(shell::AppHandle* app, rt::MpscSender<QueueHostMessage> self,
                                   rt::MpscReceiver<QueueHostMessage> rx) {
  HostTask t{app, std::move(self), {}, {}};
  QueueFile file([app] { return app->app_data_dir(); });
  // Must come before the writer exists: load() and write() share the file's unlocked note about an
  // unreadable file, and after this point write() runs on the writer's thread.
  auto loaded = file.load();
  // From here on the file is the writer's; it is destroyed (writing what
  // waits) before the file and the host's other parts.
  QueueWriter writer([&file](const pq::QueueSnapshot& s) { return file.write(s); });
  QueueHost host(make_ports(t, writer), std::move(loaded));
  // When the task ends with the runtime, a change not yet handed over goes
  // to the writer, which writes it before it is destroyed.
  struct HandOverAtEnd {
    QueueHost& host;
    ~HandOverAtEnd() { host.flush(); }
  } hand_over_at_end{host};
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, msg::Dispatch>) {
            // The effects have been applied and emitted by the time the reply goes out. A caller
            // that has stopped waiting does not matter, so the result of the send is dropped.
            auto effects = host.dispatch(std::move(*x.event));
            (void)x.reply.send(std::move(effects));
          } else if constexpr (std::is_same_v<T, msg::Snapshot>) {
            (void)x.reply.send(host.snapshot());
          } else if constexpr (std::is_same_v<T, msg::Restore>) {
            // Answered, as a flush is, once the restored queue is on disk.
            host.restore(std::move(*x.snapshot));
            // restore() has already submitted the new snapshot, so this flush covers it. The reply
            // sender is moved into the callback and used on the writer's thread, which leaves the
            // host free for the next message.
            writer.flush([reply = std::move(x.reply)](bool) mutable { (void)reply.send(true); });
          } else if constexpr (std::is_same_v<T, msg::Flush>) {
            // Answered once the writer has the latest state on disk; the host
            // goes on serving meanwhile.
            host.flush();
            // Needed even when the host is clean, because an earlier snapshot may still be waiting
            // in the writer. With nothing waiting the callback runs at once.
            writer.flush([reply = std::move(x.reply)](bool) mutable { (void)reply.send(true); });
          } else if (x.generation == t.write_behind_generation) {
            // Reached only by the latest arming. If arming 1 has sent its message just before a
            // dispatch arms number 2, the message with 1 does not match 2 and is skipped, and the
            // write waits for the full delay of number 2.
            host.write_behind_due();
          }
        },
        *m);
  }
}

// ------------------------------------------------------------ commands

// The host's channel, or null after refusing the call ("queue actor gone").
std::shared_ptr<QueueHostState> host_state(shell::Invoke& invoke) {
  // On null the call has already been rejected, so the caller just returns and must not answer
  // again.
  auto state = invoke.app->try_state<QueueHostState>();
  if (!state) invoke.responder.reject_text(kGone);
  return state;
}

// The arguments are checked before the channel is looked up, so a malformed event is refused with
// its parse error even when there is no host. The wait for the effects happens in a spawned task,
// because the handler itself must not block; the copied responder answers from there.
void queue_dispatch(shell::Invoke& invoke) {
  const nlohmann::json* args = invoke.json_args();
  if (args == nullptr) {
    invoke.responder.reject_text(shell::bytes_payload_text("queue_dispatch", "event"));
    return;
  }
  auto event = pq::deserialize_queue_event(*args);
  if (!event) {
    invoke.responder.reject_text(event.error());
    return;
  }
  auto state = host_state(invoke);
  if (!state) return;
  rt::global_runtime()->spawn(
      "queue_dispatch",
      [sender = state->sender, event = std::move(*event), responder = invoke.responder]() mutable -> rt::Awaitable<void> {
        pq::QueueEvent ev = std::move(event);
        auto effects = co_await dispatch_queue_event(std::move(sender), std::move(ev));
        if (effects) responder.resolve_text(shell::page_json_text_of(pq::queue_effects_text(*effects)));
        else responder.reject_text(effects.error());
      });
}

// Shared request step: `message` must already hold the sender that belongs to `rx`, otherwise the
// wait has nothing to end it. T is what the host replies with and may itself be a Result, in which
// case the caller gets two layers to unwrap.
template <class T, class Msg>
rt::Awaitable<Result<T, std::string>> ask(rt::MpscSender<QueueHostMessage> sender, Msg message,
                                          rt::OneshotReceiver<T> rx) {
  if (!sender.try_send(std::move(message))) co_return fail(std::string(kGone));
  auto reply = co_await rx.recv();
  if (!reply) co_return fail(std::string(kDropped));
  co_return std::move(*reply);
}

void queue_snapshot(shell::Invoke& invoke) {
  auto state = host_state(invoke);
  if (!state) return;
  rt::global_runtime()->spawn(
      "queue_snapshot", [sender = state->sender, responder = invoke.responder]() mutable -> rt::Awaitable<void> {
        auto [tx, rx] = rt::oneshot<pq::QueueSnapshot>();
        msg::Snapshot m{std::move(tx)};
        auto snap = co_await ask<pq::QueueSnapshot>(std::move(sender), std::move(m), std::move(rx));
        if (snap) responder.resolve(pq::queue_snapshot_to_json(*snap));
        else responder.reject_text(snap.error());
      });
}

// The snapshot is read in full before anything is sent, so one that does not parse leaves the
// current queue untouched. Success resolves with null, after the writer has dealt with the
// restored state.
void queue_restore(shell::Invoke& invoke) {
  auto value = shell::lookup_arg(invoke, "queue_restore", "snapshot", true);
  if (!value) {
    invoke.responder.reject_text(shell::invalid_args_text("queue_restore", "snapshot", value.error()));
    return;
  }
  auto snapshot = pq::read_queue_snapshot(**value);
  if (!snapshot) {
    invoke.responder.reject_text(shell::invalid_args_text("queue_restore", "snapshot", snapshot.error()));
    return;
  }
  auto state = host_state(invoke);
  if (!state) return;
  rt::global_runtime()->spawn(
      "queue_restore", [sender = state->sender, snap = std::move(*snapshot),
                        responder = invoke.responder]() mutable -> rt::Awaitable<void> {
        auto [tx, rx] = rt::oneshot<bool>();
        msg::Restore m{std::make_unique<pq::QueueSnapshot>(std::move(snap)), std::move(tx)};
        auto done = co_await ask<bool>(std::move(sender), std::move(m), std::move(rx));
        if (done) responder.resolve(nullptr);
        else responder.reject_text(done.error());
      });
}

// Returning true means the command was recognised, not that it succeeded: the handlers answer
// through the responder, often later. An unknown name returns false with the responder unused.
bool playback_queue_router(shell::Invoke& invoke) {
  if (invoke.plugin_command == "queue_dispatch") queue_dispatch(invoke);
  else if (invoke.plugin_command == "queue_snapshot") queue_snapshot(invoke);
  else if (invoke.plugin_command == "queue_restore") queue_restore(invoke);
  else return false;
  return true;
}

// A payload that is not an object with a string "mediaId" is ignored without an error. Otherwise
// the id goes through the same dispatch as a page's event; only the awaiting task sees the result,
// and it drops it.
void on_playlist_advanced(const rt::MpscSender<QueueHostMessage>& sender, const std::string& payload) {
  auto j = json::parse_tree(payload);
  if (!j || !j->is_object()) return;
  auto it = j->find("mediaId");
  if (it == j->end() || !it->is_string()) return;
  rt::global_runtime()->spawn("queue-playlist-advanced",
                              [sender, media = it->get<std::string>()]() mutable -> rt::Awaitable<void> {
                                pq::QueueEvent ev = pq::event::PlaylistAdvanced{std::move(media)};
                                auto result = co_await dispatch_queue_event(std::move(sender), std::move(ev));
                                (void)result;
                              });
}

// The managed state and the listener each keep a sender of the same channel, so commands, player
// events and the exit hook all reach the one host.
Result<void, std::string> setup_playback_queue_plugin(shell::AppHandle& app) {
  auto sender = spawn_queue_host(app);
  app.manage(std::make_shared<QueueHostState>(QueueHostState{sender}));
  app.listen("plugin:native-player:playlist-advanced",
             [sender](const std::string& payload) { on_playlist_advanced(sender, payload); });
  return {};
}

// Queues the flush and returns without waiting, so the exit event is not held up here.
void queue_run_event_hook(shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::ExitRequested) return;
  if (auto state = app.try_state<QueueHostState>()) flush_queue_host(state->sender);
}

}  // namespace

// True means the request was started, not that it reached the host. The scheme test is an exact
// lower-case match.
bool warm_up_url(std::string url, WarmUpLimits limits) {
  // http and https only (redirects too, by the client); public roots for TLS.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  // Counting first and checking the old value keeps two concurrent callers from taking the same
  // last place. With two in flight, a third call sees 2, briefly makes it 3, puts it back to 2 and
  // returns false; with one in flight it sees 1 and goes on.
  if (g_warm_ups.fetch_add(1) >= kMaxWarmUps) {
    g_warm_ups.fetch_sub(1);
    return false;
  }
  // Shared between this function and the task's closure, so the place is given back once, when the
  // last holder lets go.
  auto slot = std::make_shared<WarmUpSlot>();
  auto runtime = rt::global_runtime();
  runtime->spawn("queue-warm-up", [url = std::move(url), runtime, limits, slot]() -> rt::Awaitable<void> {
    net::HttpSettings settings;
    settings.connect_limit = limits.connect;
    settings.deadline = limits.total;
    net::HttpClient client = net::HttpClient::create(settings);
    net::Request request;
    request.url = url;
    request.body_cap = 0;  // the status line and headers are enough; no body is read
    // Named locals only in a co_await (g++ 12 mishandles temporaries there).
    auto pool = runtime;
    auto reply = co_await client.send_async(std::move(pool), std::move(request));
    (void)reply;
  });
  return true;
}

int warm_ups_in_flight() { return g_warm_ups.load(); }

// The host gets a sender of its own channel as well, for its timers to report back through. The
// channel is unbounded, so senders on the GTK thread never meet a full queue.
rt::MpscSender<QueueHostMessage> spawn_queue_host(shell::AppHandle& app) {
  auto [tx, rx] = rt::mpsc<QueueHostMessage>(rt::kUnbounded);
  rt::global_runtime()->spawn("playback-queue-host", run_queue_host(&app, tx, std::move(rx)));
  return tx;
}

rt::Awaitable<Result<pq::Effects, std::string>> dispatch_queue_event(rt::MpscSender<QueueHostMessage> sender,
                                                                     pq::QueueEvent event) {
  auto [tx, rx] = rt::oneshot<Result<pq::Effects, std::string>>();
  msg::Dispatch d{std::make_unique<pq::QueueEvent>(std::move(event)), std::move(tx)};
  auto reply = co_await ask<Result<pq::Effects, std::string>>(std::move(sender), std::move(d), std::move(rx));
  // Folds the two layers into one: a transport error from ask() becomes the error of the result,
  // and otherwise the host's own result is passed on.
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(*reply);
}

// The receiver is dropped on return, so the answer goes nowhere, but the message stays queued and
// the flush still takes place.
void flush_queue_host(const rt::MpscSender<QueueHostMessage>& sender) {
  auto copy = sender;
  auto [tx, rx] = rt::oneshot<bool>();
  (void)copy.try_send(msg::Flush{std::move(tx)});
}

// Blocks the calling thread. The limit also covers the messages queued ahead of this one, not just
// the write; a closed channel returns false at once.
bool flush_queue_host_and_wait(const rt::MpscSender<QueueHostMessage>& sender, std::chrono::milliseconds limit) {
  auto copy = sender;
  auto [tx, rx] = rt::oneshot<bool>();
  if (!copy.try_send(msg::Flush{std::move(tx)})) return false;
  return bool(rx.blocking_recv_for(limit));
}

rt::Awaitable<bool> flush_queue_host_within(rt::MpscSender<QueueHostMessage> sender, std::chrono::milliseconds limit) {
  auto [tx, rx] = rt::oneshot<bool>();
  msg::Flush m{std::move(tx)};
  if (!sender.try_send(std::move(m))) co_return false;
  auto written = rx.recv();
  auto in_time = co_await rt::with_timeout(limit, std::move(written));
  // The first test fails when the limit passes, the second when the reply sender was dropped
  // without an answer.
  co_return in_time && *in_time;
}

shell::ShellPlugin playback_queue_plugin() {
  shell::ShellPlugin p;
  p.name = kPluginName;
  p.handle = playback_queue_router;
  p.init = setup_playback_queue_plugin;
  p.on_run_event = queue_run_event_hook;
  return p;
}

}  // namespace vorn::queue_host
