// Announcement to record: from the moment a python3-zeroconf responder in
// one network namespace announces a media server to the moment the
// discovery in another namespace (the embedded core, as when no system
// daemon answers) has the record, beside python3-zeroconf's own browser in
// the same namespace timing the same announcements.
//
// Needs root (it makes two network namespaces and a veth pair, removed at
// the end); skipped otherwise. This program is also the discovery side: run
// with "--probe" it is the browsing process inside the namespace.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netns_support.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::beacon::testing::Child;
using vorn::beacon::testing::NetnsPair;

const std::string kBenchScripts = VORN_BEACON_TEST_SOURCE_DIR;
constexpr int kAnnouncements = 5;

std::int64_t field(const std::optional<std::string>& line, const char* key) {
  if (!line) return -1;
  auto j = nlohmann::json::parse(*line, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::int64_t>() : -1;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_AnnouncementToRecord(benchmark::State& state) {
  auto pair = NetnsPair::create();
  if (!pair) {
    state.SkipWithError(pair.error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  const auto ns_a = (*pair)->ns_a();
  const auto ns_b = (*pair)->ns_b();
  auto browser = Child::start_in(ns_b, {"/usr/bin/python3", kBenchScripts + "/mdns_browser.py", NetnsPair::kAddressB});
  auto probe = Child::start_in(ns_b, {std::filesystem::read_symlink("/proc/self/exe").string(), "--probe"},
                               {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vorn-bench-bus"}});
  auto responder = Child::start_in(ns_a, {"/usr/bin/python3", kBenchScripts + "/mdns_responder.py", NetnsPair::kAddressA});
  if (!browser || !probe || !responder || !(*browser)->read_until("ready", 10s) ||
      !(*probe)->read_until("\"ready\"", 10s) || !(*responder)->read_until("ready", 10s)) {
    state.SkipWithError("the discovery processes did not start");
    for (auto _ : state) {
    }
    return;
  }
  std::vector<double> vorn_ms;
  std::vector<double> zeroconf_ms;
  for (auto _ : state) {
    for (int i = 0; i < kAnnouncements; ++i) {
      const nlohmann::json announce = {{"op", "register"},
                                       {"name", "Bench " + std::to_string(i)},
                                       {"port", 8443},
                                       {"txt", {"server_id=bench-" + std::to_string(i), "protocol=https"}}};
      (*responder)->write_line(announce.dump());
      const std::int64_t sent = field((*responder)->read_until("registered", 10s), "sent_ns");
      const std::int64_t ours = field((*probe)->read_until("\"discovered\"", 10s), "t_ns");
      const std::int64_t theirs = field((*browser)->read_until("resolved", 10s), "t_ns");
      if (sent < 0 || ours < 0 || theirs < 0) {
        state.SkipWithError("an announcement was not seen");
        break;
      }
      vorn_ms.push_back(double(ours - sent) / 1e6);
      zeroconf_ms.push_back(double(theirs - sent) / 1e6);
    }
  }
  state.counters["vorn_ms"] = median_ms(vorn_ms);
  state.counters["zeroconf_ms"] = median_ms(zeroconf_ms);
  state.counters["announcements"] = double(vorn_ms.size());
}
BENCHMARK(BM_AnnouncementToRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return vorn::beacon::testing::run_discovery_probe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
