// The `vorn` program itself under a display, beside the fake media server
// on 127.0.0.2 over HTTPS with a certificate made here, used through the
// page's servers panel as a user would: typing the server's address and
// pairing code, pressing "Pair", opening a library. The server sees the
// code, then "/health", "/api/info", the libraries and the media with the
// issued token over TLS; a "libraryChanged" it sends makes the page read
// the libraries again; a burst of scan progress leaves the page answering
// and ends with the scan's last state on it.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_media_server.hpp"
#include "test_certificate.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
namespace fms = fake_media_server;

std::string describe(const std::vector<fms::Request>& log) {
  std::string out;
  for (const auto& r : log) {
    out += r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " tls=" + (r.tls ? "1" : "0") +
           " auth=" + r.authorization.value_or("-") + "\n";
  }
  return out;
}

std::size_t count_requests(const fms::FakeMediaServer& server, const std::string& path) {
  const auto log = server.requests();
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const fms::Request& r) { return r.method == "GET" && r.path == path; }));
}

class ServersProgram : public ::testing::Test {
 protected:
  static fms::Options https_on_127_0_0_2(const test_support::TestCertificate& cert) {
    fms::Options o;
    o.address = "127.0.0.2";
    o.tls = std::make_pair(cert.chain_pem(), cert.key_pem);
    return o;
  }

  ServersProgram() : cert_(make_cert()), server_(https_on_127_0_0_2(cert_)) {
    server_.set_pairing("314159", "token-for-the-page");
    server_.set_libraries({{"movies", "Movies", "/srv/movies", 2, 1700000000}, {"music", "Music", "/srv/music", 0, {}}});
    fms::MediaItem film;
    film.id = "m1";
    film.library_id = "movies";
    film.title = "The Night Train";
    fms::MediaItem other = film;
    other.id = "m2";
    other.title = "A Day Boat";
    server_.set_media({film, other});
  }

  static test_support::TestCertificate make_cert() {
    test_support::CertificateRequest request;
    request.ip_addresses = {"127.0.0.2"};
    return test_support::make_test_certificate(request);
  }

  // Starts `vorn` without discovery and waits for its page and window.
  void start(const std::string& tag) {
    program_ = start_vorn(home_.path(), {"VORN_LAN_DISCOVERY=off"}, tag);
    ASSERT_TRUE(wait_for_text(*program_, program_->out, kReadyLine)) << slurp_file(program_->out);
    page_.emplace(program_->pid);
    ASSERT_TRUE(page_->wait_for_page()) << slurp_file(program_->out);
    window_.emplace(program_->pid);
    ASSERT_TRUE(window_->found());
  }

  // Closes the window as a user would; the program ends well.
  void closes_cleanly() {
    window_->request_close();
    const auto status = wait_for_end(*program_, 30s);
    ASSERT_TRUE(status.has_value()) << slurp_file(program_->out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(program_->out);
  }

  test_support::TestCertificate cert_;
  fms::FakeMediaServer server_;
  TempDir home_;
  std::optional<Program> program_;
  std::optional<PageDriver> page_;
  std::optional<ProgramWindow> window_;
};

TEST_F(ServersProgram, PairsThroughThePanelAndFollowsTheServersLibraryChanges) {
  ASSERT_NO_FATAL_FAILURE(start("servers"));
  const Program& p = *program_;
  PageDriver& page = *page_;
  ProgramWindow& window = *window_;

  // As a user: the server's address and code, then "Pair".
  ServersPanel panel(page, window.id());
  ASSERT_TRUE(panel.pair("127.0.0.2", std::to_string(server_.port()), "314159"));
  ASSERT_TRUE(panel.shows(ServersPanel::paired_text("Fake Media Server"), 45s))
      << describe(server_.requests()) << slurp_file(p.out);
  EXPECT_TRUE(page.shows("Connected to Fake Media Server (fake-server-1) at 127.0.0.2:" +
                         std::to_string(server_.port()) + " over HTTPS"));
  ASSERT_TRUE(panel.lists("Movies") && panel.lists("Music")) << describe(server_.requests());

  // The server got the code as typed, then the session's calls with the
  // token it issued, all over TLS.
  const auto attempts = server_.pairing_attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].first, "314159");
  EXPECT_EQ(attempts[0].second, "Vorn");
  {
    const auto log = server_.requests();
    auto at = [&](const std::string& path, std::size_t from) {
      return std::find_if(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(),
                          [&](const fms::Request& r) { return r.path == path; });
    };
    const auto pairing = at("/api/pair/complete", 0);
    ASSERT_NE(pairing, log.end()) << describe(log);
    EXPECT_EQ(pairing->method, "POST");
    EXPECT_FALSE(pairing->authorization.has_value());
    const auto after = static_cast<std::size_t>(pairing - log.begin());
    const auto health = at("/health", after), info = at("/api/info", after), libraries = at("/api/libraries", after);
    ASSERT_TRUE(health != log.end() && info != log.end() && libraries != log.end()) << describe(log);
    EXPECT_LT(health, info);
    EXPECT_LT(info, libraries);
    for (auto it : {health, info, libraries}) {
      EXPECT_TRUE(it->tls) << it->path;
      EXPECT_EQ(it->authorization, "Bearer token-for-the-page") << it->path;
    }
    // The event stream never carries the token.
    for (const auto& r : log) {
      if (r.path == "/api/ws/events") {
        EXPECT_FALSE(r.authorization.has_value());
      }
    }
  }
  for (const auto& h : server_.handshakes()) {
    if (h.ok) {
      EXPECT_EQ(h.alpn.value_or("http/1.1"), "http/1.1");
    }
  }

  // A library's media.
  ASSERT_TRUE(page.press_in_row("Movies", "Show media"));
  ASSERT_TRUE(panel.lists("The Night Train") && panel.lists("A Day Boat")) << describe(server_.requests());
  ASSERT_TRUE(server_.wait_for_request(
      [](const fms::Request& r) {
        return r.path == "/api/libraries/movies/media" && r.tls && r.authorization == "Bearer token-for-the-page";
      },
      5s));

  // The server adds a library and says so: the page reads the list again.
  const std::size_t reads = count_requests(server_, "/api/libraries");
  server_.set_libraries({{"movies", "Movies", "/srv/movies", 2, 1700000000},
                         {"music", "Music", "/srv/music", 0, {}},
                         {"shows", "Shows", "/srv/shows", 0, {}}});
  // Sent again until it arrives: the session's event stream may still be
  // opening.
  const std::string changed = R"({"type":"libraryChanged","action":"added","libraryId":"shows","timestamp":1})";
  ASSERT_TRUE(within(45s, [&] {
    if (count_requests(server_, "/api/libraries") > reads) return true;
    server_.send_event(changed);
    std::this_thread::sleep_for(500ms);
    return count_requests(server_, "/api/libraries") > reads;
  })) << describe(server_.requests()) << slurp_file(p.out);
  EXPECT_TRUE(panel.lists("Shows"));
  EXPECT_TRUE(page.shows("read again after the server's libraryChanged (added shows)"));
  // Still the token, still TLS.
  const auto log = server_.requests();
  const auto last = std::find_if(log.rbegin(), log.rend(), [](const fms::Request& r) { return r.path == "/api/libraries"; });
  ASSERT_NE(last, log.rend());
  EXPECT_TRUE(last->tls);
  EXPECT_EQ(last->authorization, "Bearer token-for-the-page");
  // The media of the library shown were read again with it.
  EXPECT_GE(count_requests(server_, "/api/libraries/movies/media"), 2u);

  // Disconnecting ends the session and its event stream; "Connect" reaches
  // the server again with the token and pin the pairing gave.
  ASSERT_TRUE(page.press("Disconnect"));
  EXPECT_TRUE(panel.shows("Disconnected."));
  EXPECT_TRUE(within(30s, [&] { return server_.open_event_streams() == 0; }));
  EXPECT_FALSE(panel.lists("Movies", 0s));
  const std::size_t infos = count_requests(server_, "/api/info");
  ASSERT_TRUE(page.press("Connect"));
  ASSERT_TRUE(panel.shows("Connected to Fake Media Server.", 45s)) << describe(server_.requests()) << slurp_file(p.out);
  EXPECT_TRUE(panel.lists("Shows"));
  EXPECT_GT(count_requests(server_, "/api/info"), infos);
  const auto again = server_.requests();
  const auto reinfo = std::find_if(again.rbegin(), again.rend(), [](const fms::Request& r) { return r.path == "/api/info"; });
  ASSERT_NE(reinfo, again.rend());
  EXPECT_TRUE(reinfo->tls);
  EXPECT_EQ(reinfo->authorization, "Bearer token-for-the-page");
  EXPECT_EQ(server_.pairing_attempts().size(), 1u);

  closes_cleanly();
}

// A server that sends a burst of scan progress far faster than a page can
// take it (each message valid, each a newer state of the same scan): the
// page still answers a command sent during the burst, and the scan's last
// state reaches it, as the newest entry of the event list.
TEST_F(ServersProgram, ThePageAnswersDuringABurstOfScanProgressAndGetsItsLastState) {
  ASSERT_NO_FATAL_FAILURE(start("servers-burst"));
  const Program& p = *program_;
  PageDriver& page = *page_;
  ServersPanel panel(page, window_->id());
  ASSERT_TRUE(panel.pair("127.0.0.2", std::to_string(server_.port()), "314159"));
  ASSERT_TRUE(panel.shows(ServersPanel::paired_text("Fake Media Server"), 45s)) << slurp_file(p.out);
  ASSERT_TRUE(panel.lists("Movies")) << slurp_file(p.out);
  ASSERT_TRUE(server_.wait_for_event_streams(1, 45s)) << slurp_file(p.out);
  const std::size_t reads = count_requests(server_, "/api/libraries");

  // The compact form the server sends them in: kind, library, files scanned.
  constexpr int kBurst = 600'000;
  std::vector<std::string> burst;
  burst.reserve(kBurst);
  for (int i = 1; i <= kBurst; ++i) burst.push_back(R"(["scanProgress","movies",)" + std::to_string(i) + "]");
  ASSERT_EQ(server_.send_events(burst), 1u);
  burst.clear();

  // A command from the page while the burst is read: its answer arrives.
  ASSERT_TRUE(page.press("Refresh libraries"));
  EXPECT_TRUE(panel.shows("(read " + std::to_string(reads + 1) + " times)", 120s)) << slurp_file(p.out);

  // The last state of the scan reaches the page.
  const std::string last = "\"filesScanned\":" + std::to_string(kBurst);
  std::string newest;
  EXPECT_TRUE(within(120s, [&] {
    for (const auto& entry : page.event_list()) {
      if (entry.find("scanProgress") == std::string::npos) continue;
      newest = entry;
      return entry.find(last) != std::string::npos;
    }
    return false;
  })) << "the newest scan progress shown: " << newest << "\n" << slurp_file(p.out);

  closes_cleanly();
}

TEST_F(ServersProgram, AWrongCodeShowsTheRefusalAndSendsNoToken) {
  ASSERT_NO_FATAL_FAILURE(start("servers-wrong"));
  const Program& p = *program_;
  PageDriver& page = *page_;
  ProgramWindow& window = *window_;

  // A port that is not a number is refused on the page itself.
  ServersPanel panel(page, window.id());
  ASSERT_TRUE(panel.pair("127.0.0.2", "80a", "000000"));
  EXPECT_TRUE(panel.shows("The port must be a number from 1 to 65535", 10s));

  ASSERT_TRUE(panel.pair("127.0.0.2", std::to_string(server_.port()), "000000"));
  const std::string where = "127.0.0.2:" + std::to_string(server_.port());
  EXPECT_TRUE(panel.shows("Could not pair with " + where + ": Pairing failed: pairing rejected", 45s))
      << describe(server_.requests()) << slurp_file(p.out);
  EXPECT_TRUE(page.shows("Not connected"));
  ASSERT_EQ(server_.pairing_attempts().size(), 1u);
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.authorization.has_value()) << r.path;
  // Without a session the libraries cannot be read; the page says why.
  ASSERT_TRUE(page.press("Refresh libraries"));
  EXPECT_TRUE(panel.shows("Could not read the libraries: Not connected to a server", 10s));

  closes_cleanly();
}

}  // namespace
}  // namespace vorn::boot_test
