// The `vorn` program itself under a display with its base URL at a loopback
// stub of the metadata service (the fake media server's "/api") and the test
// "vorn-server" plugin installed, driven through its page: a plugin command
// run from the plugins panel looks the movie up through the host's client,
// and the enrichment line starts a catch-up and shows the pipeline's
// progress.

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_media_server.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
namespace fms = fake_media_server;

const char* const kStubMovie =
    R"({"data":{"guessContent":{"id":"c1","contentType":"MOVIE","createdAt":"2024-01-01","updatedAt":"2024-01-01",)"
    R"("movie":{"id":"m1","title":"Inception","tmdbId":27205,"cast":[],"crew":[]},"series":null}}})";

bool shows_soon(PageDriver& page, const std::string& text, std::chrono::seconds limit = 45s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (page.shows(text)) return true;
    std::this_thread::sleep_for(150ms);
  }
  return false;
}

TEST(ContentProgram, APluginLooksUpAMovieAndThePageFollowsACatchUp) {
  fms::FakeMediaServer stub;
  stub.set_fault("/api", fms::Fault::respond(200, kStubMovie));

  TempDir home;
  const fs::path plugin_dir = home.path() / "data" / "vorn.app" / "plugins" / "vorn-server";
  fs::create_directories(plugin_dir);
  fs::copy_file(TP_VORN_SERVER, plugin_dir / "plugin.so");

  const Program p = start_vorn(
      home.path(),
      {"VITE_VENDURE_API_URL=" + stub.base_url(),
       R"(VORN_TEST_PIPELINE_STATUS={"pipeline":{"matching":{"active":false,"pending":3,"completed":0,"total":10}}})"},
      "content");
  ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found()) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << "the page is not on the accessibility bus\n" << slurp_file(p.out);

  // The plugin's "guess" from the plugins panel's form.
  ASSERT_TRUE(page.choose("vorn-server", window.id()));
  ASSERT_TRUE(page.set_field(0, "guess", window.id()));
  ASSERT_TRUE(page.set_field(1, R"({"query":"Inception"})", window.id()));
  ASSERT_TRUE(page.press("Invoke"));
  EXPECT_TRUE(shows_soon(page, R"({"found":true,"id":"c1","title":"Inception","tmdbId":27205})")) << slurp_file(p.out);
  ASSERT_TRUE(stub.wait_for_request("POST", "/api", 20s));
  const auto sent = nlohmann::json::parse(stub.requests().back().body);
  EXPECT_EQ(sent["variables"], (nlohmann::json{{"query", "Inception"}}));

  // The enrichment line: a catch-up for every library (the plugin lists the
  // loaded plugins through the host meanwhile), then the progress.
  ASSERT_TRUE(page.press("Start catch-up"));
  EXPECT_TRUE(shows_soon(page, R"(catch-up started: {"catchup":{},"loaded":["vorn-server"]})")) << slurp_file(p.out);
  EXPECT_TRUE(shows_soon(page, "idle: 7 of 10")) << slurp_file(p.out);
  EXPECT_NE(slurp_file(p.out).find("🔄 Delegating enrichment catch-up to vorn-server pipeline"), std::string::npos);

  window.request_close();
  const auto status = wait_for_end(p, 20s);
  ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << slurp_file(p.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace vorn::boot_test
