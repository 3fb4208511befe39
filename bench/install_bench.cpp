// The marketplace download on loopback HTTPS (a certificate authority made
// at run time is the client's only root), one run each:
//   a 64 MiB download (bytes that are no package, so the install stops
//      right after the body) vs curl fetching the same URL from the same
//      server, with the progress events per MiB as a counter;
//   the time from a cancel during the body to the command's answer;
//   the whole install of a small package, from the first body byte to the
//      update journal's "applied" (needs the test plugins of the test tree).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net_test_servers.hpp"
#include "install/commands/download.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "install/update/journal_commands.hpp"
#include "install/update/surface.hpp"
#include "install/verification.hpp"
#include "test_certificate.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = vorn::plugins::commands::install;
using Clock = std::chrono::steady_clock;

// 64 << 20 is 67,108,864 bytes. The size must stay a whole number of MiB, because the events
// counter shifts it back down by 20 to get 64.
constexpr std::size_t kBigBytes = std::size_t{64} << 20;

// One fixture shared by the benchmarks here. The constructor builds the test server, a headless
// app and a marketplace client that meet over loopback HTTPS. download() then drives the real
// install command, and what happened inside it comes back only through the app's events: the
// listeners leave marks under m, and a benchmark reads them once the command has answered. A
// benchmark calls reset_marks() before each download, so that the marks of the last run don't
// count for the next.
struct Bench {
  vorn::test_support::TestCertificate cert;
  fs::path root;
  fs::path ca_file;
  // Served without a copy, so the string must not be changed or freed while the server can still
  // answer.
  std::string big = std::string(kBigBytes, 'b');
  std::string small_package;
  vorn::net_test::SoupTestServer server;
  std::shared_ptr<vorn::rt::Runtime> runtime = vorn::rt::Runtime::create(vorn::rt::RuntimeOptions{4, 4, "bench-rt"});
  // Optional because the scope can only be opened in the constructor body. As the fixture is never
  // destroyed, it stays open to the end of the process.
  std::optional<vorn::rt::ScopedGlobalRuntime> global;
  std::shared_ptr<vorn::shell::HeadlessApp> app;
  vorn::plugins::SharedPluginStore store;
  std::shared_ptr<vorn::plugins::registry::SharedPluginRegistry> registry;
  std::shared_ptr<install::DownloadCancellationState> cancellation = std::make_shared<install::DownloadCancellationState>();
  std::optional<install::MarketplaceClient> client;

  std::mutex m;  // guards the three below
  long progress_events = 0;
  std::optional<Clock::time_point> first_byte;
  std::optional<Clock::time_point> applied;

  Bench() {
    vorn::test_support::CertificateRequest request;
    request.issued_by_ca = true;
    cert = vorn::test_support::make_test_certificate(request);
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both give /tmp, so process 4242 works in
    // /tmp/vorn-install-bench-4242. The folder is emptied first, since an earlier process may have
    // had the same id.
    root = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("vorn-install-bench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    ca_file = root / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl is pointed at it.
    std::ofstream(ca_file) << cert.ca_pem;
    small_package = make_small_package();

    server.handle("/big", [this](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      // SOUP_MEMORY_STATIC makes libsoup send straight from the string, which keeps a 64 MiB copy
      // out of the measured time.
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_STATIC, big.data(), big.size());
    });
    server.handle("/small", [this](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_STATIC, small_package.data(),
                                       small_package.size());
    });
    // 64 KiB of a 1 MiB body, then nothing: a download to cancel.
    server.handle("/held", [](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      // The declared length is 1,048,576 bytes but only 65,536 are appended, so the client goes on
      // waiting for the other 983,040.
      soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), 1 << 20);
      const std::string first(65536, 'h');
      // SOUP_MEMORY_COPY is needed here, unlike in the other two handlers: the string is a local
      // and is gone when the handler returns.
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, first.data(),
                               first.size());
    });
    server.start(vorn::net_test::SoupTestServer::Tls{cert.chain_pem(), cert.key_pem});

    global.emplace(runtime);
    vorn::shell::HeadlessApp::Options options;
    options.data_dir = root / "data";
    vorn::shell::AppContext context;
    context.package.version = "1.2.0";  // for the version gate
    auto built = vorn::shell::HeadlessApp::build(vorn::shell::AppBuilder{}, std::move(context), options);
    if (!built) throw std::runtime_error(built.error());
    app = std::shared_ptr<vorn::shell::HeadlessApp>(std::move(*built));
    auto opened = vorn::plugins::PluginStore::open(root / "data");
    if (!opened) throw std::runtime_error(opened.error());
    store = vorn::plugins::make_shared_store(std::move(*opened));
    registry = vorn::plugins::registry::PluginRegistry::create(vorn::plugins::registry::SessionStrikes::create());
    app->manage(store);
    app->manage(registry);
    app->manage(std::make_shared<vorn::plugins::update::SurfaceActivationBroker>());
    // The time of the first progress event stands for the arrival of the first body byte. Later
    // events only raise the count, until reset_marks() clears both.
    app->listen("plugin:download_progress", [this](std::string_view) {
      std::lock_guard lock(m);
      ++progress_events;
      if (!first_byte) first_byte = Clock::now();
    });
    app->listen("plugin:update_progress", [this](std::string_view text) {
      // Other journal events are passed over before the lock is taken. A repeated "applied" would
      // overwrite the mark, so the last one counts.
      if (nlohmann::json::parse(text)["event"] != "applied") return;
      std::lock_guard lock(m);
      applied = Clock::now();
    });
    app->listen("plugin:reloaded", [this](std::string_view text) {
      const auto payload = nlohmann::json::parse(text);
      // Only a reload that carries a transaction id gets an answer. The listener then plays the
      // user interface's part and reports at once that the plugin came up, so no real surface adds
      // to the measured time.
      if (payload["tx_id"].is_null()) return;
      vorn::plugins::SurfaceActivationReport report;
      report.tx_id = payload["tx_id"].get<std::string>();
      report.plugin_id = payload["plugin_id"].get<std::string>();
      report.ok = true;
      (void)vorn::plugins::update::report_surface_activation(*app, report);
    });
    // The same authority signs the server's certificate and is written to ca_file for curl, so
    // both clients check the same chain.
    auto roots = vorn::tls::build_web_pki_config({cert.ca_pem});
    if (!roots) throw std::runtime_error(roots.error());
    client.emplace(std::move(*roots));
  }

  // Builds the package in two passes, because signature.json has to hold a digest of the package:
  // first a zip of the manifest and the binary, which is hashed, then the same entries again with
  // the signature added. Without VORN_TP_DIR the result is empty, which the small-package
  // benchmark takes as its sign to skip.
  static std::string make_small_package() {
#ifdef VORN_TP_DIR
    using namespace vorn::packaging_test;
    // min_app_version 0.1.0 lies below the 1.2.0 that the constructor gives the app, so the
    // version gate lets the package through.
    const std::string manifest =
        R"({"id":"versioned","name":"Versioned","version":"1.0.0","platform":"linux-x64",)"
        R"("binary":{"name":"plugin.so"},"plugin_api_version":6,"min_app_version":"0.1.0"})";
    std::vector<ZipEntry> entries{stored("manifest.json", manifest),
                                  stored("plugin.so", read_file(fs::path(VORN_TP_DIR) / "versioned-v1/plugin.so"))};
    const std::string bare = build_zip(entries);
    // package_digest takes a path, so the unsigned zip goes to disk for a moment. The process id
    // in its name keeps parallel runs apart.
    const fs::path file = fs::temp_directory_path() / fmt::format("vorn-install-bench-{}.vpz", ::getpid());
    write_file(file, bare);
    auto digest = vorn::plugins::package_digest(file);
    // Removed before the digest is checked, so a failed digest leaves no file behind either.
    fs::remove(file);
    if (!digest) throw std::runtime_error(digest.error());
    entries.push_back(stored("signature.json", R"({"algorithm":"sha256","hash":")" + *digest + R"("})"));
    return build_zip(entries);
#else
    return {};
#endif
  }

  // Blocks the calling thread until the command has answered. The caller must not hold m
  // meanwhile, since the event listeners need it.
  vorn::Result<std::string, install::InstallError> download(const std::string& path) {
    return runtime->block_on(install::download_and_install(*client, registry, store, cancellation,
                                                           server.url("https", path), true, app));
  }
  void reset_marks() {
    std::lock_guard lock(m);
    progress_events = 0;
    first_byte.reset();
    applied.reset();
  }
};

// Kept for the process: the network thread and the server outlive the
// benchmarks' end.
Bench& bench() {
  // Built on the first call, which each benchmark makes ahead of its timed loop, so set-up is not
  // in the figures.
  static Bench* const b = new Bench();
  return *b;
}

void BM_MarketplaceDownload64MiB(benchmark::State& state) {
  Bench& b = bench();
  long events = 0;
  for (auto _ : state) {
    b.reset_marks();
    auto r = b.download("/big");
    // The bytes are no package: the command stops at extraction.
    if (r || r.error().code != install::InstallErrorCode::install) state.SkipWithError("unexpected answer");
    std::lock_guard lock(b.m);
    events += b.progress_events;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
  // Three iterations make 3 * 64 = 192 MiB, so 384 events in all would be reported as 2 per MiB.
  state.counters["progress_events_per_MiB"] =
      static_cast<double>(events) / static_cast<double>(state.iterations() * (kBigBytes >> 20));
}
// Wall time is used because the transfer runs on other threads while this one mostly waits in
// block_on.
BENCHMARK(BM_MarketplaceDownload64MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Curl64MiB(benchmark::State& state) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl not installed");
    return;
  }
  Bench& b = bench();
  // -f turns an HTTP error status into a failing exit code; without it an error page would pass as
  // a download. The body is thrown away, so no disk writes are counted. The time does include
  // starting a shell and curl.
  const std::string cmd =
      fmt::format("curl -s -f --cacert '{}' -o /dev/null '{}'", b.ca_file.string(), b.server.url("https", "/big"));
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_Curl64MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CancelToAnswer(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    b.reset_marks();
    // download() blocks, so it needs a thread of its own while this one waits for the body to
    // begin and then cancels.
    auto running = std::async(std::launch::async, [&b] { return b.download("/held"); });
    for (;;) {
      {
        // The inner braces give the lock back before the sleep; held through it, it would keep the
        // progress listener from raising the count.
        std::lock_guard lock(b.m);
        if (b.progress_events > 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The clock starts before the cancel call and stops when the command's result is in hand, so
    // the figure covers the cancel itself and the unwinding of the download.
    const auto start = Clock::now();
    if (!install::cancel_plugin_download(*b.cancellation)) state.SkipWithError("nothing to cancel");
    auto r = running.get();
    const auto took = Clock::now() - start;
    if (r || r.error().code != install::InstallErrorCode::cancelled) state.SkipWithError("not cancelled");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
// Manual time leaves out connecting and the 1 ms polling for the first progress event.
BENCHMARK(BM_CancelToAnswer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SmallPackageFirstByteToApplied(benchmark::State& state) {
  Bench& b = bench();
  if (b.small_package.empty()) {
    state.SkipWithError("built without the test plugins");
    return;
  }
  // The iterations share one store and registry, so from the second one on the package goes in
  // over an earlier install of the same plugin.
  for (auto _ : state) {
    b.reset_marks();
    auto r = b.download("/small");
    if (!r) {
      state.SkipWithError(install::install_error_to_json(r.error()).c_str());
      break;
    }
    std::lock_guard lock(b.m);
    // A command that succeeded without both marks gives no interval to report, and reading an
    // empty optional would be undefined.
    if (!b.first_byte || !b.applied) {
      state.SkipWithError("no first byte or no \"applied\"");
      break;
    }
    // Both times come from the listeners, so connecting before the first progress event and any
    // work after "applied" are left out.
    state.SetIterationTime(std::chrono::duration<double>(*b.applied - *b.first_byte).count());
  }
  state.counters["package_KiB"] = static_cast<double>(b.small_package.size()) / 1024.0;
}
BENCHMARK(BM_SmallPackageFirstByteToApplied)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
