// The discovery run of the namespace tests and the benchmark (see
// netns_support.hpp, run_discovery_probe).

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "vorn/client/discovery.hpp"
#include "vorn/log/config.hpp"
#include "vorn/runtime/runtime.hpp"
#include "netns_support.hpp"

namespace {

// Runs the discovery and turns it into a stream of JSON lines for a parent process. Each event
// reaches the callback, which builds an object with an "op" key and hands it to print_line; the
// calling thread prints "ready" or "failed" the same way, so a mutex keeps the lines whole. It
// then waits for its input to end before it takes the discovery down.
std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::mutex out_mutex;

void print_line(const nlohmann::ordered_json& j) {
  std::lock_guard lock(out_mutex);
  // The replace handler puts U+FFFD for bytes that are not UTF-8, where the default handler would
  // throw.
  std::fputs((j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  // Standard output on a pipe is fully buffered, so without the flush the parent would wait for
  // lines already written.
  std::fflush(stdout);
}

}  // namespace

namespace vorn::beacon::testing {

int run_discovery_probe() {
  using client::discovery::DiscoveryEvent;
  log::Config config;
  // Standard output carries only the JSON lines; log records go to standard error through the
  // webview hook.
  config.to_stdout = false;
  config.webview = [](const log::Record& r) { std::fprintf(stderr, "%s\n", r.line.c_str()); };
  log::configure(config);

  auto runtime = rt::Runtime::create({.worker_threads = 2});
  std::optional<std::shared_ptr<rt::Runtime>> runtime_slot;
  std::optional<client::discovery::DiscoveryClient> discovery_slot;
  auto callback = [](const DiscoveryEvent& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, DiscoveryEvent::Discovered>) {
            j["op"] = "discovered";
            j["t_ns"] = monotonic_ns();
            j["server"] = client::discovery::to_json(v.server);
          } else if constexpr (std::is_same_v<V, DiscoveryEvent::Removed>) {
            j["op"] = "removed";
            j["t_ns"] = monotonic_ns();
            j["id"] = v.id;
            j["name"] = v.name;
          } else if constexpr (std::is_same_v<V, DiscoveryEvent::Started>) {
            j["op"] = "started";
          } else {
            // The last branch takes whatever alternative is not named above, so a new event kind
            // needs its own branch.
            j["op"] = "stopped";
          }
        },
        e.value);
    print_line(j);
  };
  auto started = client::discovery::start_server_discovery(runtime_slot, discovery_slot, runtime, callback);
  if (!started) {
    print_line({{"op", "failed"}, {"error", started.error()}});
    return 1;
  }
  print_line({{"op", "ready"}, {"daemon", std::string(discovery_slot->daemon->kind())}});
  std::string line;
  // The input's text is ignored; only its end matters.
  while (std::getline(std::cin, line)) {
  }
  discovery_slot.reset();
  runtime->shutdown();
  return 0;
}

}  // namespace vorn::beacon::testing
