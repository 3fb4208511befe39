// The pinned fetch: a body of 1 MiB and 64 MiB from the fake media server
// over HTTPS on 127.0.0.2, through send_pinned_request (the body as bytes)
// and web_trust_fetch (the whole reply as JSON with the body in Base64;
// also with the reply text the page is handed, as the shell writes it),
// beside curl -k fetching the same URL in the same run. Counters: bytes per
// second and the process's peak resident memory so far (curl runs in its own
// process, so its figure is the bench's own).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_media_server.hpp"
#include "test_certificate.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "media_client/web_trust.hpp"

namespace {

namespace wt = vorn::web_trust;
namespace fms = vorn::fake_media_server;

struct Fixture {
  std::shared_ptr<vorn::rt::Runtime> rt = vorn::rt::Runtime::create({});
  vorn::rt::ScopedGlobalRuntime scoped{rt};
  vorn::test_support::TestCertificate cert = vorn::test_support::make_test_certificate({.ip_addresses = {"127.0.0.2"}});
  fms::FakeMediaServer server{fms::Options{.address = "127.0.0.2", .tls = std::pair{cert.chain_pem(), cert.key_pem}}};
  wt::WebTrust trust;
  Fixture() {
    server.set_fault("/blob1", fms::Fault::respond(200, std::string(std::size_t{1} << 20, 'a')));
    server.set_fault("/blob64", fms::Fault::respond(200, std::string(std::size_t{64} << 20, 'b')));
    trust.apply_web_server_trust(server.base_url(), server.pin(), "bench-token");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char* path_for(std::int64_t mib) { return mib == 1 ? "/blob1" : "/blob64"; }

void finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SendPinnedRequest(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.server.base_url() + path_for(state.range(0));
  for (auto _ : state) {
    auto r = f.rt->block_on(f.trust.send_pinned_request({.method = "GET", .target = url}));
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_WebTrustFetchBase64(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.server.base_url() + path_for(state.range(0));
  for (auto _ : state) {
    auto r = f.rt->block_on(wt::web_trust_fetch_on(f.trust, url, "GET", {}, std::nullopt));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_WebTrustFetchReplyText(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.server.base_url() + path_for(state.range(0));
  for (auto _ : state) {
    auto r = f.rt->block_on(wt::web_trust_fetch_on(f.trust, url, "GET", {}, std::nullopt));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    std::string text = vorn::shell::reply_text(vorn::shell::Reply{true, std::move(*r)});
    benchmark::DoNotOptimize(text);
  }
  finish(state);
}

void BM_CurlInsecure(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "curl -sk -o /dev/null -H 'Authorization: Bearer bench-token' " + f.server.base_url() +
                          path_for(state.range(0));
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed (is curl installed?)");
  }
  finish(state);
}

BENCHMARK(BM_SendPinnedRequest)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebTrustFetchBase64)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebTrustFetchReplyText)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlInsecure)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
