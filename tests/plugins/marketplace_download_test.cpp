// The marketplace download against a loopback HTTPS server whose
// certificate chains to an authority made by the test: answers, redirects,
// limits, cancellation, the package's own digest, and the temporary files
// each case leaves (none).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/runtime/limits.hpp>

#include "net_test_servers.hpp"
#include "install/commands/download.hpp"
#include "install/commands/temp_files.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"
#include "install/update/journal_commands.hpp"
#include "install/update/surface.hpp"
#include "test_certificate.hpp"
#include "tests/packaging/zip_writer.hpp"
#include "tests/plugins/ops_fixture.hpp"

extern char** environ;

namespace vorn::plugins::commands::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net_test::SoupTestServer;
using test::wait_for;

const test_support::TestCertificate& market_certificate() {
  static const test_support::TestCertificate cert = [] {
    test_support::CertificateRequest request;
    request.issued_by_ca = true;
    return test_support::make_test_certificate(request);
  }();
  return cert;
}

// The client the tests use: the test's authority as its only root.
MarketplaceClient market_client(std::uint64_t cap = std::uint64_t{1} << 30) {
  auto roots = tls::build_web_pki_config({market_certificate().ca_pem});
  if (!roots) throw std::runtime_error(roots.error());
  return MarketplaceClient(std::move(*roots), cap);
}

// A package of the "versioned" test plugin, v1: with a digest record
// ("good"), without one ("unsigned") or with a wrong one ("tampered").
std::string package_bytes(const std::string& kind, const fs::path& scratch) {
  using namespace packaging_test;
  const std::string manifest =
      R"({"id":"versioned","name":"Versioned","version":"1.0.0","platform":"linux-x64",)"
      R"("binary":{"name":"plugin.so"},"plugin_api_version":6,"min_app_version":"0.1.0"})";
  std::vector<ZipEntry> entries{stored("manifest.json", manifest),
                                stored("plugin.so", read_file(test::variant("versioned-v1")))};
  if (kind == "unsigned") return build_zip(entries);
  fs::create_directories(scratch);
  const fs::path bare = scratch / "bare.vpz";
  write_file(bare, build_zip(entries));
  auto digest = package_digest(bare);
  if (!digest) throw std::runtime_error(digest.error());
  const std::string hash = kind == "tampered" ? std::string(64, '0') : *digest;
  entries.push_back(stored("signature.json", R"({"algorithm":"sha256","hash":")" + hash + R"("})"));
  return build_zip(entries);
}

void respond(SoupServerMessage* msg, unsigned status, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, body.data(), body.size());
}

void redirect(SoupServerMessage* msg, const std::string& to) { soup_server_message_set_redirect(msg, 302, to.c_str()); }

// The marketplace: an HTTPS server, and a plain one that must never be
// asked anything.
//   /pkg/<kind>       the package with Content-Length
//   /chunked/<kind>   the package in chunks, without Content-Length
//   /missing          404
//   /to-http          a redirect to the plain server
//   /hops/<n>         n redirects, then 404
//   /held             Content-Length of a package; 64 KiB, then nothing more
//   /silent           no answer at all
//   /grow             chunks without Content-Length, as long as asked
//   /cut              Content-Length of 1 MiB; the connection closes after 64 KiB
struct Market {
  // Filled before the servers start and only read by their threads; it
  // outlives them (members end in reverse order).
  std::map<std::string, std::string> packages;
  SoupTestServer https;
  SoupTestServer plain;
  std::atomic<int> plain_requests{0};
  std::atomic<int> held_requests{0};
  std::atomic<int> silent_requests{0};

  const std::string& package(const std::string& name) const {
    static const std::string none;
    const auto it = packages.find(name);
    return it == packages.end() ? none : it->second;
  }

  explicit Market(const fs::path& scratch) {
    for (const char* kind : {"good", "unsigned", "tampered"}) packages[kind] = package_bytes(kind, scratch);
    plain.handle("/", [this](SoupServerMessage* msg) {
      ++plain_requests;
      respond(msg, 200, package("good"));
    });
    https.handle("/pkg", [this](SoupServerMessage* msg) { respond(msg, 200, package(last_segment(msg))); });
    https.handle("/chunked", [this](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      const std::string& bytes = package(last_segment(msg));
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      for (std::size_t at = 0; at < bytes.size(); at += 16384)
        soup_message_body_append(body, SOUP_MEMORY_COPY, bytes.data() + at, std::min<std::size_t>(16384, bytes.size() - at));
      soup_message_body_complete(body);
    });
    https.handle("/missing", [](SoupServerMessage* msg) { respond(msg, 404, "no such package"); });
    https.handle("/to-http", [this](SoupServerMessage* msg) { redirect(msg, plain.url("http", "/pkg")); });
    https.handle("/hops", [](SoupServerMessage* msg) {
      const int n = std::stoi(last_segment(msg));
      if (n == 0) return respond(msg, 404, "end of the chain");
      redirect(msg, fmt::format("/hops/{}", n - 1));
    });
    https.handle("/held", [this](SoupServerMessage* msg) {
      ++held_requests;
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), 1 << 20);
      const std::string first(65536, 'p');
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, first.data(),
                               first.size());
    });
    https.handle("/silent", [this](SoupServerMessage* msg) {
      ++silent_requests;
      soup_server_message_pause(msg);
    });
    https.handle("/grow", [](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      const std::string chunk(4096, 'g');
      for (int i = 0; i < 64; ++i) soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
      soup_message_body_complete(body);
    });
    https.handle("/cut", [](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), 1 << 20);
      const std::string first(65536, 'c');
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, first.data(),
                               first.size());
      // Once that much is on the wire, the connection goes under the rest.
      g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* written, gpointer) {
                         GIOStream* connection = soup_server_message_steal_connection(written);
                         g_io_stream_close(connection, nullptr, nullptr);
                         g_object_unref(connection);
                       }),
                       nullptr);
    });
    plain.start();
    const auto& cert = market_certificate();
    https.start(SoupTestServer::Tls{cert.chain_pem(), cert.key_pem});
  }

  std::string url(const std::string& path) const { return https.url("https", path); }

  static std::string last_segment(SoupServerMessage* msg) {
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    return path.substr(path.rfind('/') + 1);
  }
};

class MarketplaceDownloadTest : public test::PluginOpsFixture {
 protected:
  void SetUp() override {
    old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    fs::create_directories(base.path() / "tmp");
    ::setenv("TMPDIR", (base.path() / "tmp").c_str(), 1);
    // A running version for the version gate.
    shell::AppContext context;
    context.package.version = "1.2.0";
    shell::HeadlessApp::Options options;
    options.data_dir = base.path();
    app = std::shared_ptr<shell::HeadlessApp>(
        std::move(*shell::HeadlessApp::build(shell::AppBuilder{}, std::move(context), options)));
    test::PluginOpsFixture::SetUp();
    app->manage(cancellation);
    app->manage(std::make_shared<update::SurfaceActivationBroker>());
    // The interface's side of the update transaction: the surface is up.
    app->listen("plugin:reloaded", [this](std::string_view text) {
      const auto payload = nlohmann::json::parse(text);
      if (payload["tx_id"].is_null()) return;
      SurfaceActivationReport report;
      report.tx_id = payload["tx_id"].get<std::string>();
      report.plugin_id = "versioned";
      report.ok = true;
      (void)update::report_surface_activation(*app, report);
    });
  }
  void TearDown() override {
    test::PluginOpsFixture::TearDown();
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  Result<std::string, InstallError> download(const std::string& url, const MarketplaceClient& client,
                                             bool approved = false) {
    return rt.run(download_and_install(client, reg, store, cancellation, url, approved, app));
  }
  Result<std::string, InstallError> download(const std::string& url) { return download(url, market_client()); }
  std::future<Result<std::string, InstallError>> start(const std::string& url) {
    return std::async(std::launch::async, [this, url] { return download(url); });
  }

  // Every file of the private temporary folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    auto folder = temp_plugin_folder();
    if (!folder) return {folder.error()};
    for (const auto& entry : fs::directory_iterator(*folder)) out.push_back(entry.path().filename().string());
    return out;
  }
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events("plugin:download_progress")) out.push_back(nlohmann::json::parse(e));
    return out;
  }
  std::size_t progress_count() const { return events("plugin:download_progress").size(); }
  bool installed() { return fs::exists(plugin_dir("versioned")); }

  std::shared_ptr<DownloadCancellationState> cancellation = std::make_shared<DownloadCancellationState>();
  Market market{base.path() / "scratch"};

 private:
  std::optional<std::string> old_tmp_;
};

std::string error_text(const Result<std::string, InstallError>& r) {
  if (r) return "installed " + *r;
  return install_error_to_json(r.error());
}

TEST_F(MarketplaceDownloadTest, PackagesInstallWithAndWithoutContentLength) {
  const std::uint64_t size = market.package("good").size();
  struct Case {
    std::string path;
    std::uint64_t total;
  };
  for (const Case& c : {Case{"/pkg/good?token=secret", size}, Case{"/chunked/good", 0}}) {
    SCOPED_TRACE(c.path);
    app->clear_emitted();
    auto r = download(market.url(c.path));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "versioned");
    EXPECT_TRUE(fs::exists(plugin_dir("versioned") / "plugin.so"));
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    std::uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e["total"].get<std::uint64_t>(), c.total);
      EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last) << "one event per chunk, each with more";
      last = e["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, size);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_FALSE(cancel_plugin_download(*cancellation)) << "the slot is empty after the download";
  }
  EXPECT_EQ(entry("versioned").source, PluginSource::marketplace);
}

// Refusals before anything is installed, and what each leaves (nothing).
TEST_F(MarketplaceDownloadTest, RefusalsLeaveNoFileAndInstallNothing) {
  struct Case {
    std::string path;
    std::string answer;  // the InstallError's JSON text, or a prefix of it
    std::uint64_t cap = std::uint64_t{1} << 30;
  };
  const std::string plain_url = market.plain.url("http", "/pkg");
  const std::vector<Case> cases{
      {"/missing", R"j({"code":"http","status":404,"message":"Download failed with status: 404 Not Found"})j"},
      {"/to-http", R"j({"code":"network","message":"Refusing to download from )j" + plain_url +
                       R"j(: only https is allowed"})j"},
      {"/hops/10", R"j({"code":"http","status":404,"message":"Download failed with status: 404 Not Found"})j"},
      {"/hops/11", R"j({"code":"network","message":"Too many redirects (more than 10)"})j"},
      {"/pkg/good", R"j({"code":"network","message":"Package is larger than the 1 KiB)j", 1024},
      {"/grow", R"j({"code":"network","message":"Package is larger than the 64 KiB limit (65536 bytes)"})j", 65536},
      {"/cut", R"j({"code":"network","message":"connection closed after )j"},
      {"/pkg/unsigned", R"j({"code":"install","message":"Marketplace package is missing a valid SHA256 signature"})j"},
      {"/pkg/tampered", R"j({"code":"install","message":"Marketplace signature verification failed: )j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    app->clear_emitted();
    auto r = download(market.url(c.path), market_client(c.cap));
    ASSERT_FALSE(r) << *r;
    const std::string text = install_error_to_json(r.error());
    EXPECT_TRUE(text.starts_with(c.answer)) << text;
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_FALSE(installed());
  }
  EXPECT_EQ(market.plain_requests, 0) << "the http hop was refused before it was sent";
  // A Content-Length over the cap is refused before a file is made or a
  // byte counted.
  app->clear_emitted();
  auto over = download(market.url("/pkg/good"), market_client(1024));
  EXPECT_FALSE(over);
  EXPECT_EQ(progress_count(), 0u);
}

TEST_F(MarketplaceDownloadTest, AStalledBodyEndsAtTheStallLimit) {
  // Long enough that a loaded machine delivers the first 64 KiB within it.
  rt::ScopedLimitOverride stall(kMarketplaceStallLimit, 1500ms);
  auto r = download(market.url("/held"));
  ASSERT_FALSE(r);
  EXPECT_EQ(install_error_to_json(r.error()), R"({"code":"network","message":"no data received for 1500 ms"})");
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().back()["downloaded"], 65536);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// A cancel ends the request wherever it waits; no progress event follows
// the answer.
TEST_F(MarketplaceDownloadTest, CancelDuringTheHeadOrTheBody) {
  struct Case {
    std::string path;
    std::function<bool()> waiting;
  };
  const std::vector<Case> cases{
      {"/silent", [this] { return market.silent_requests > 0; }},
      {"/held", [this] { return progress_count() > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    app->clear_emitted();
    auto running = start(market.url(c.path));
    ASSERT_TRUE(wait_for(c.waiting));
    EXPECT_TRUE(cancel_plugin_download(*cancellation));
    EXPECT_FALSE(cancel_plugin_download(*cancellation));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the request was aborted, not waited out";
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(install_error_to_json(r.error()), R"({"code":"cancelled"})");
    const std::size_t at_answer = progress_count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(progress_count(), at_answer);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
}

// A second download cancels the first; the first one's end leaves the
// second's token in the slot, where a cancel still reaches it.
TEST_F(MarketplaceDownloadTest, ASecondDownloadCancelsTheFirstAndStaysCancellable) {
  auto first = start(market.url("/held"));
  ASSERT_TRUE(wait_for([&] { return progress_count() > 0; }));
  auto second = start(market.url("/held"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().code, InstallErrorCode::cancelled);
  ASSERT_TRUE(wait_for([&] { return market.held_requests == 2; }));
  EXPECT_TRUE(cancel_plugin_download(*cancellation)) << "the first download's end emptied the second's slot";
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, InstallErrorCode::cancelled);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// The slot's own rules, without a download.
TEST(DownloadCancellationSlot, EachDownloadEndsOnlyItsOwnToken) {
  DownloadCancellationState state;
  EXPECT_FALSE(cancel_plugin_download(state));
  const SharedCancelToken first = begin_plugin_download_cancellation(state);
  const SharedCancelToken second = begin_plugin_download_cancellation(state);
  EXPECT_TRUE(first->cancelled);
  EXPECT_TRUE(first->request.cancelled()) << "its request is aborted too";
  EXPECT_FALSE(second->cancelled);
  end_plugin_download_cancellation(state, first);
  EXPECT_TRUE(cancel_plugin_download(state));
  EXPECT_TRUE(second->cancelled);
  EXPECT_FALSE(cancel_plugin_download(state));
}

// A download killed midway leaves its partial file; the next start removes
// it, and nothing was installed. With a private runtime folder every run
// shares one temporary parent, and the start removes the partial file from
// it; without one each run has a parent of its own, and the start removes
// a parent whose run is over.
TEST_F(MarketplaceDownloadTest, AKilledDownloadsPartialFileGoesAtTheNextStart) {
  const std::string url = market.url("/held");
  const std::string data = base.path().string();
  const std::optional<std::string> old_run =
      std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
  for (const bool runtime_folder : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "private runtime folder" : "no runtime folder");
    const fs::path run = base.path() / "run";
    if (runtime_folder) {
      fs::create_directories(run);
      fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ::setenv("VORN_TEST_DOWNLOAD_URL", url.c_str(), 1);
    ::setenv("VORN_TEST_DOWNLOAD_ROOT", market_certificate().ca_pem.c_str(), 1);
    ::setenv("VORN_TEST_DOWNLOAD_DATA", data.c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=MarketplaceDownloadChild.DISABLED_Downloads";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    // Where the child's partial files can be: the shared parent's folder, or
    // any of this user's private parents in the temporary folder.
    auto partials = [&] {
      std::vector<fs::path> found;
      std::error_code ec;
      std::vector<fs::path> folders;
      if (runtime_folder) {
        folders.push_back(*temp_plugin_folder());
      } else {
        for (const auto& parent : fs::directory_iterator(base.path() / "tmp", ec))
          folders.push_back(parent.path() / "vorn-plugins");
      }
      for (const auto& folder : folders)
        for (const auto& entry : fs::directory_iterator(folder, ec))
          if (entry.path().extension() == ".part" && fs::file_size(entry.path(), ec) > 0) found.push_back(entry.path());
      return found;
    };
    const bool started = wait_for([&] { return !partials().empty(); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unsetenv("VORN_TEST_DOWNLOAD_URL");
    ASSERT_TRUE(started) << "the child's download never wrote its partial file";
    EXPECT_TRUE(WIFSIGNALED(status));

    // What the start runs: the download files of the shared folder, and the
    // folders of runs that are over.
    remove_leftover_download_files();
    plugins::packaging::remove_leftover_extraction_folders();
    EXPECT_EQ(partials(), std::vector<fs::path>{});
    EXPECT_FALSE(installed());
  }
  if (old_run) ::setenv("XDG_RUNTIME_DIR", old_run->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// The child of the test above: a download that the parent kills.
TEST(MarketplaceDownloadChild, DISABLED_Downloads) {
  const char* url = std::getenv("VORN_TEST_DOWNLOAD_URL");
  if (!url) GTEST_SKIP() << "run by AKilledDownloadsPartialFileGoesAtTheNextStart";
  test::RuntimeScope rt;
  const fs::path data = std::getenv("VORN_TEST_DOWNLOAD_DATA");
  auto app = test::headless_app(data);
  auto store = make_shared_store(std::move(*PluginStore::open(data)));
  auto reg = registry::PluginRegistry::create(registry::SessionStrikes::create());
  auto roots = tls::build_web_pki_config({std::getenv("VORN_TEST_DOWNLOAD_ROOT")});
  ASSERT_TRUE(roots);
  auto r = rt.run(download_and_install(MarketplaceClient(*roots), reg, store,
                                       std::make_shared<DownloadCancellationState>(), url, true, app));
  ADD_FAILURE() << "the download was not killed: " << error_text(r);
}

}  // namespace
}  // namespace vorn::plugins::commands::install
