#pragma once
// The mechanism behind the application's command table.
//
// A command is a row: its exact name, synchronous or asynchronous, its body
// and its parameters in the order they are taken. The first parameter that
// cannot be taken refuses the call with its error text; the body then does
// not run. Parameters:
//   Arg<T>{"key"}        required JSON value under "key"
//   OptArg<T>{"key"}     optional: absent or null -> std::nullopt
//   State<T>{"key"}      managed state of type T (std::shared_ptr<T>)
//   App{"key"}           the application handle (shell::AppHandle&)
//   CallingWindow{}      the window that sent the call (may be null)
// A synchronous body returns Outcome and runs on the delivering thread; an
// asynchronous body returns rt::Awaitable<Outcome> and runs, with its
// argument extraction, as a detached task on the shared runtime; a blocking
// body returns Outcome and runs on the runtime's blocking pool, for work that
// waits on a lock or the disk (the delivering thread, the GTK thread for the
// page's calls, never waits for it). Either way the call is answered exactly
// once.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorn/base/result.hpp"
#include "vorn/json/json.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::commands {

/// A body's answer: a JSON value, or the rejection value (a JSON string for
/// plain message texts, an object for structured errors). Member order is
/// kept: replies are records whose key order is part of their form.
using Json = nlohmann::ordered_json;
using Outcome = Result<Json, Json>;

/// A plain-text refusal.
[[nodiscard]] inline std::unexpected<Json> fail_text(std::string text) {
  return std::unexpected<Json>(Json(std::move(text)));
}

/// What a parameter is taken from. `app` is null for calls routed to a shell
/// plugin, which take only JSON parameters.
struct Call {
  shell::AppHandle* app;
  const shell::Invoke& invoke;
  std::string_view name;
};

// --- the fixed refusal texts (the argument texts are the shell's) ---
using shell::bytes_payload_text;
using shell::invalid_args_text;
using shell::missing_key_text;
[[nodiscard]] std::string state_not_managed_text(std::string_view command, std::string_view key);

/// How a JSON value becomes a parameter value: by the strict JSON reader,
/// whose message is the reason of an "invalid args" refusal.
template <class T>
struct JsonReader {
  static Result<T> read(const nlohmann::json& v) {
    auto r = json::from_value<T>(v);
    if (!r) return fail(r.error().text());
    return std::move(*r);
  }
};
/// A JSON object, kept as it is.
struct JsonObject {
  nlohmann::json value;
};
template <>
struct JsonReader<JsonObject> {
  static Result<JsonObject> read(const nlohmann::json& v) {
    auto r = json::from_value<std::map<std::string, nlohmann::json>>(v);
    if (!r) return fail(r.error().text());
    return JsonObject{v};
  }
};

/// Bytes (a package the page picked, sent as an array of numbers): read
/// straight from the array, since the strict reader's copy of it as a tree
/// of its own costs an element per byte on the delivering thread, the GTK
/// thread for the page's calls, which answers nothing meanwhile. An array
/// that holds anything but integers 0 to 255 goes to the strict reader, for
/// its refusal text.
template <>
struct JsonReader<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(const nlohmann::json& v) {
    if (v.is_array()) {
      std::vector<std::uint8_t> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
          out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
        } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255) {
          out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        } else {
          break;
        }
      }
      if (out.size() == v.size()) return out;
    }
    auto r = json::from_value<std::vector<std::uint8_t>>(v);
    if (!r) return fail(r.error().text());
    return std::move(*r);
  }
};

namespace detail {
/// The JSON value under `key`, null when absent; an error text when the
/// call carries bytes or (for required keys) the key is missing.
Result<const nlohmann::json*> lookup(const Call& call, std::string_view key, bool required);
}  // namespace detail

template <class T>
struct Arg {
  using value_type = T;
  const char* key;
  Result<T> take(const Call& call) const {
    VORN_TRY(const nlohmann::json* v, detail::lookup(call, key, true));
    auto r = JsonReader<T>::read(*v);
    if (!r) return fail(invalid_args_text(call.name, key, r.error()));
    return std::move(*r);
  }
};

template <class T>
struct OptArg {
  using value_type = std::optional<T>;
  const char* key;
  Result<std::optional<T>> take(const Call& call) const {
    VORN_TRY(const nlohmann::json* v, detail::lookup(call, key, false));
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = JsonReader<T>::read(*v);
    if (!r) return fail(invalid_args_text(call.name, key, r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  const char* key;
  Result<std::shared_ptr<T>> take(const Call& call) const {
    auto s = call.app->template try_state<T>();
    if (!s) return fail(state_not_managed_text(call.name, key));
    return s;
  }
};

struct App {
  using value_type = std::reference_wrapper<shell::AppHandle>;
  const char* key;
  Result<value_type> take(const Call& call) const { return std::ref(*call.app); }
};

struct CallingWindow {
  using value_type = std::shared_ptr<shell::Window>;
  Result<value_type> take(const Call& call) const {
    return call.app->get_window(call.invoke.origin.window_label);
  }
};

enum class Kind { Sync, Async };

/// One row of the table.
struct Command {
  std::string_view name;
  Kind kind;
  /// Takes the parameters, runs the body and answers (for Async: starts the
  /// task that does so).
  std::function<void(shell::AppHandle&, shell::Invoke&)> run;
};

namespace detail {

template <class... P, size_t... I>
Result<std::tuple<typename P::value_type...>> take_all(const Call& call, const std::tuple<P...>& params,
                                                       std::index_sequence<I...>) {
  std::tuple<std::optional<typename P::value_type>...> slots;
  std::string error;
  [[maybe_unused]] auto take_one = [&](auto& slot, const auto& param) {
    auto r = param.take(call);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    slot.emplace(std::move(*r));
    return true;
  };
  bool ok = (true && ... && take_one(std::get<I>(slots), std::get<I>(params)));
  if (!ok) return fail(std::move(error));
  return std::tuple<typename P::value_type...>(std::move(*std::get<I>(slots))...);
}

void answer(const shell::Responder& responder, Outcome outcome);
/// Bodies of other modules that answer a JSON value or a message text.
void answer(const shell::Responder& responder, Result<nlohmann::json, std::string> outcome);
/// The same for bodies whose replies keep their key order.
void answer(const shell::Responder& responder, Result<nlohmann::ordered_json, std::string> outcome);
/// The same for bodies that write their reply straight as the page's text.
void answer(const shell::Responder& responder, Result<shell::JsonText, std::string> outcome);

/// Starts `task` as a detached task of the shared runtime.
void spawn_command_task(std::string_view name, rt::Awaitable<void> task);

// Awaits a started body and answers with its outcome.
template <class Running>
rt::Awaitable<void> answer_when_done(shell::Responder responder, Running running) {
  auto outcome = co_await std::move(running);
  answer(responder, std::move(outcome));
}

// Takes the parameters and calls the body here, on the thread the call
// arrived on, so calls begin in the order the page sent them: what a body
// does before its first suspension (numbering an attempt, say) follows that
// order. Only the wait for its outcome and the answer run in the task.
template <class Body, class... P>
void start_async(shell::AppHandle* app, shell::Invoke& invoke, std::string_view name, const Body& body,
                 const std::tuple<P...>& params) {
  Call call{app, invoke, name};
  auto args = take_all(call, params, std::index_sequence_for<P...>{});
  if (!args) {
    invoke.responder.reject_text(args.error());
    return;
  }
  auto running = std::apply(body, std::move(*args));
  spawn_command_task(name, answer_when_done(invoke.responder, std::move(running)));
}

// Runs `body(args...)` on the blocking pool; the task waits without holding
// its thread. The body and the arguments live in the coroutine's frame.
template <class Body, class... A>
rt::Awaitable<std::invoke_result_t<Body&, A...>> call_on_blocking_pool(Body body, A... args) {
  auto job = rt::global_runtime()->spawn_blocking(
      [body = std::move(body), ... args = std::move(args)]() mutable { return body(std::move(args)...); });
  co_return co_await std::move(job);
}

/// A synchronous body turned into an asynchronous one that runs it on the
/// blocking pool.
template <class Body>
struct OnBlockingPool {
  Body body;
  template <class... A>
  auto operator()(A... args) const {
    return call_on_blocking_pool(body, std::move(args)...);
  }
};

}  // namespace detail

/// A synchronous row: `body(params...) -> Outcome` (or a Result of a JSON
/// value and a message text).
template <class Body, class... P>
[[nodiscard]] Command sync_command(std::string_view name, Body body, P... params) {
  return Command{name, Kind::Sync, [name, body, params = std::make_tuple(params...)](shell::AppHandle& app,
                                                                                  shell::Invoke& invoke) {
                   Call call{&app, invoke, name};
                   auto args = detail::take_all(call, params, std::index_sequence_for<P...>{});
                   if (!args) {
                     invoke.responder.reject_text(args.error());
                     return;
                   }
                   detail::answer(invoke.responder, std::apply(body, std::move(*args)));
                 }};
}

/// An asynchronous row: `body(params...) -> rt::Awaitable<Outcome>`.
template <class Body, class... P>
[[nodiscard]] Command async_command(std::string_view name, Body body, P... params) {
  return Command{name, Kind::Async, [name, body, params = std::make_tuple(params...)](shell::AppHandle& app,
                                                                                   shell::Invoke& invoke) {
                   detail::start_async(&app, invoke, name, body, params);
                 }};
}

/// A blocking row: `body(params...) -> Outcome` (or a Result of a JSON value
/// and a message text), run on the blocking pool.
template <class Body, class... P>
[[nodiscard]] Command blocking_command(std::string_view name, Body body, P... params) {
  return async_command(name, detail::OnBlockingPool<Body>{body}, params...);
}

/// Takes `params` from a call addressed to a shell plugin (JSON parameters
/// only) in a detached task, then answers with `body(values...)`.
template <class Body, class... P>
void run_plugin_command_task(shell::Invoke& invoke, std::string_view name, Body body, P... params) {
  detail::start_async(nullptr, invoke, name, body, std::make_tuple(params...));
}

/// Runs the row whose name equals `invoke.command` exactly; false (the call
/// untouched) when there is none.
bool dispatch(std::span<const Command> table, shell::AppHandle& app, shell::Invoke& invoke);

}  // namespace vorn::commands
