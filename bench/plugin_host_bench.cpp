// Plugin host costs: opening a small C++ plugin until it is registered, and
// the overhead of calling a command through the host (the dispatcher plugins
// use, and the route of the host's own callers) against calling its handler
// directly, at 1, 8 and 64 concurrent callers.
//
// The plugin is the test plugin "good" built with the tests
// (build/tests/plugins/variants/good/plugin.so, found next to this
// executable's build directory), or the file named by $VORN_BENCH_PLUGIN.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <vorn/runtime/runtime.hpp>

#include "plugin_host/commands/invoke.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/dispatcher.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_host/lifecycle/load.hpp"
#include "plugin_host/lifecycle/unload.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using plugins::registry::PluginRegistry;
using plugins::registry::SharedPluginRegistry;

fs::path plugin_path() {
  if (const char* p = std::getenv("VORN_BENCH_PLUGIN"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "tests" / "plugins" / "variants" / "good" / "plugin.so";
}

plugins::PluginContext make_root(const fs::path& base) {
  plugins::PluginHostServices services;
  services.capabilities = std::make_shared<plugins::CapabilityRegistry>();
  services.dispatcher_slot = std::make_shared<plugin_api::DispatcherSlot>();
  return plugins::PluginContext::create_root(base, std::move(services));
}

rt::Awaitable<Result<std::string, plugin_api::PluginError>> load(std::shared_ptr<SharedPluginRegistry> reg,
                                                                  fs::path lib, const plugins::PluginContext& ctx) {
  auto guard = co_await reg->lock();
  co_return co_await plugins::lifecycle::load_plugin_from_library(*guard, std::move(lib), ctx);
}

rt::Awaitable<void> unload(std::shared_ptr<SharedPluginRegistry> reg, std::string id) {
  plugins::registry::RegisteredPlugin record;
  {
    auto guard = co_await reg->lock();
    auto removed = guard->remove_plugin_from_registry(id);
    if (!removed) co_return;
    record = std::move(*removed);
  }
  (void)co_await plugins::lifecycle::unload_plugin_with_drain(std::move(record), nullptr);
}

struct Host {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({});
  rt::ScopedGlobalRuntime scope{runtime};
  fs::path base = fs::temp_directory_path() / ("vorn-plugin-bench-" + std::to_string(::getpid()));
  plugins::PluginContext root = make_root(base);
  std::shared_ptr<SharedPluginRegistry> registry = PluginRegistry::create(nullptr);
  std::shared_ptr<plugins::RegistryDispatcher> dispatcher;
  plugins::SharedPluginStore store =
      plugins::make_shared_store(plugins::PluginStore(base / "plugins", plugins::PluginStoreData::empty()));
  std::optional<plugins::registry::InFlightToken> direct;  // the handlers, held for direct calls
  std::optional<plugins::registry::InFlightToken> direct_queued;
  bool ok = false;

  Host() {
    auto id = runtime->block_on(load(registry, plugin_path(), root));
    if (!id) return;
    dispatcher = std::make_shared<plugins::RegistryDispatcher>(registry, nullptr);
    auto guard = plugins::lock_registry_blocking(*registry);
    direct = guard->acquire_command_route("plugin:good:echo");
    direct_queued = guard->acquire_command_route("plugin:good:async_queued");
    ok = direct.has_value() && direct_queued.has_value();
  }
};

Host& host() {
  static auto* h = new Host();  // lives for the whole run (the library stays loaded)
  return *h;
}

void BM_LoadToRegistered(benchmark::State& state) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found; build the tests or set VORN_BENCH_PLUGIN");
    return;
  }
  const fs::path lib = fs::path(plugin_path()).parent_path().parent_path() / "versioned-v1" / "plugin.so";
  auto reg = PluginRegistry::create(nullptr);
  for (auto _ : state) {
    auto id = h.runtime->block_on(load(reg, lib, h.root));
    if (!id) {
      state.SkipWithError(id.error().text().c_str());
      return;
    }
    state.PauseTiming();
    h.runtime->block_on(unload(reg, *id));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadToRegistered)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::string kArgs = R"({"title":"Some film","year":2001})";

void BM_DirectHandlerCall(benchmark::State& state) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found");
    return;
  }
  const auto& handler = std::get<plugin_api::SyncHandler>(h.direct->command().handler);
  for (auto _ : state) {
    auto reply = handler(kArgs);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DirectHandlerCall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// The baseline of the "async_queued" row below: its handler called directly
// and its result waited for on the calling thread, completed by the plugin's
// one completion thread.
void BM_DirectAsyncCall(benchmark::State& state) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found");
    return;
  }
  const auto& handler = std::get<plugin_api::AsyncHandler>(h.direct_queued->command().handler);
  for (auto _ : state) {
    auto reply = handler(kArgs).wait();
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DirectAsyncCall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_DispatcherCall(benchmark::State& state) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found");
    return;
  }
  const auto args = plugin_api::JsonValue::parse(kArgs);
  for (auto _ : state) {
    auto reply = h.dispatcher->dispatch("good", "echo", args).wait();
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DispatcherCall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_HostRouteCall(benchmark::State& state) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found");
    return;
  }
  const auto args = plugin_api::JsonValue::parse(kArgs);
  for (auto _ : state) {
    auto reply = h.runtime->block_on(plugins::lifecycle::dispatch_plugin_command(h.registry, "good", "echo", args));
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_HostRouteCall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// The interface's guarded path: store check, route, panic guard. "spawned":
// an asynchronous command whose result is ready at once ("async_ready"), which
// the host takes without a time limit; "spawned_thread": one that completes
// on a plugin thread started per call ("async_echo"), which costs that
// thread's start; "spawned_queue": one that the plugin's one long-lived
// thread completes ("async_queued"), so the host's own part is the row less
// BM_DirectAsyncCall: the wait under the time limit.
void BM_InvokeCall(benchmark::State& state, const char* command) {
  auto& h = host();
  if (!h.ok) {
    state.SkipWithError("test plugin not found");
    return;
  }
  const auto args = plugin_api::JsonValue::parse(kArgs);
  for (auto _ : state) {
    auto reply = h.runtime->block_on(
        plugins::commands::invoke_plugin_command(h.registry, h.store, nullptr, "good", command, args));
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK_CAPTURE(BM_InvokeCall, sync, "echo")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_InvokeCall, spawned, "async_ready")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_InvokeCall, spawned_thread, "async_echo")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_InvokeCall, spawned_queue, "async_queued")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
