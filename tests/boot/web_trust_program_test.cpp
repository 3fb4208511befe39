// The `vorn` program's web trust and Jellyfin discovery, used as a user
// would, inside a network namespace the test makes: loopback up and a
// broadcast route on it, so the discovery's broadcast to 255.255.255.255
// stays on that loopback. In it run the fake media server on 127.0.0.2
// over HTTPS, a discovery responder on port 7359 and the program itself,
// with discovery on and the system bus out of reach. "Find" then lists the
// responder's server, which got exactly one 22-byte probe.
//
// The program is shown on the test process's display and reached over its
// session bus from this test (which stays outside the namespace) through
// their socket files: a new network namespace shares the file system but not
// the abstract sockets. Xvfb (as the tests start it, "-nolisten tcp")
// listens on both "@/tmp/.X11-unix/X<n>" and the file "/tmp/.X11-unix/X<n>";
// libxcb tries the abstract one first and, refused from another namespace,
// takes the file. The session bus and the accessibility bus are file
// sockets ("unix:path=").

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns_support.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
using beacon::testing::Child;

constexpr const char* kTrustCode = "271828";
constexpr const char* kTrustToken = "token-for-the-icon";
constexpr const char* kIconLoaded = "The server's icon came over the pinned connection.";
constexpr const char* kIconFailed = "The server's icon could not be loaded.";
constexpr const char* kResponderAnswer = R"({"Address":"https://127.0.0.2:8920","Id":"den-1","Name":"Den Jellyfin"})";

// A network namespace with only loopback, up, and the broadcast route on it;
// removed when the object goes.
class BroadcastLoopbackNamespace {
 public:
  // The reason when it cannot be made here (not root, no iproute2).
  static Result<std::unique_ptr<BroadcastLoopbackNamespace>, std::string> create() {
    if (geteuid() != 0) return fail(std::string("network namespaces need root"));
    std::unique_ptr<BroadcastLoopbackNamespace> ns(
        new BroadcastLoopbackNamespace("vwtrust" + std::to_string(getpid())));
    for (const std::string& step : {"ip netns add " + ns->name_, "ip -n " + ns->name_ + " link set lo up",
                                   "ip -n " + ns->name_ + " route add broadcast 255.255.255.255 dev lo table local"}) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        return fail("cannot set up the network namespace (" + step + ")");
      }
    }
    return ns;
  }
  ~BroadcastLoopbackNamespace() { (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
  BroadcastLoopbackNamespace(const BroadcastLoopbackNamespace&) = delete;
  BroadcastLoopbackNamespace& operator=(const BroadcastLoopbackNamespace&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  explicit BroadcastLoopbackNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The file socket of the display named by DISPLAY (":N" or "unix:N", with
// or without a screen), or empty for any other display.
std::string display_socket_file(const std::string& display) {
  std::string rest = display.starts_with("unix:") ? display.substr(5) : display;
  if (!rest.starts_with(":") && display.starts_with("unix:")) rest = ":" + rest;
  if (!rest.starts_with(":")) return {};
  const std::string number = rest.substr(1, rest.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return {};
  return "/tmp/.X11-unix/X" + number;
}

// The fake media server running in the namespace, and what it printed.
struct ServerProcess {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string pin;
  std::string log;  // every line read so far

  // The next line containing `needle` (also kept in `log`), or none.
  std::optional<std::string> next(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      log += *line + "\n";
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }
};

Result<ServerProcess, std::string> start_server(const std::string& ns, int port) {
  auto child = Child::start_in(ns, {FAKE_MEDIA_SERVER, "--address", "127.0.0.2", "--port", std::to_string(port),
                                    "--tls", "--code", kTrustCode, "--token", kTrustToken});
  if (!child) return fail(child.error());
  ServerProcess s{std::move(*child)};
  const auto listening = s.next("listening at", 15s);
  const auto pin = s.next("pin: ", 5s);
  if (!listening || !pin) return fail("the fake media server did not start: " + s.log);
  s.port = std::stoi(listening->substr(listening->rfind(':') + 1));
  s.pin = pin->substr(pin->find("pin: ") + 5);
  return s;
}

// "connection=N" of a request line.
std::string connection_of(const std::string& request_line) {
  const auto at = request_line.find("connection=");
  if (at == std::string::npos) return {};
  return request_line.substr(at + 11, request_line.find(' ', at) - at - 11);
}

TEST(WebTrustProgram, PinnedIconWithTheTokenAnotherCertificateGetsNothingAndFindListsTheResponder) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs the test display";
  const std::string display_file = display_socket_file(display);
  struct stat st {};
  ASSERT_TRUE(!display_file.empty() && ::stat(display_file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      << "the display " << display << " has no socket file, which a program in another network namespace needs";
  auto ns = BroadcastLoopbackNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();

  auto server = start_server((*ns)->name(), 0);
  ASSERT_TRUE(server) << server.error();
  auto responder = Child::start_in((*ns)->name(), {VORN_LAN_PROBE, "--answer", kResponderAnswer});
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->read_until("ready", 10s)) << "the discovery responder did not start";

  TempDir home;
  const Program p = start_vorn(home.path(),
                               {"VORN_LAN_DISCOVERY=on", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vorn-test-bus"},
                               "web-trust", {}, (*ns)->name());
  ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(p.out);
  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found());
  ServersPanel panel(page, window.id());

  // Pairing names the server as the web trust; its icon then comes through
  // "vorn-pin", with the token, over TLS on a connection of its own.
  ASSERT_TRUE(panel.pair("127.0.0.2", std::to_string(server->port), kTrustCode));
  ASSERT_TRUE(panel.shows(ServersPanel::paired_text("Fake Media Server"), 45s)) << server->log << slurp_file(p.out);
  ASSERT_TRUE(panel.shows(kIconLoaded, 30s)) << server->log << slurp_file(p.out);
  const auto icon = server->next("request: GET /favicon.ico", 10s);
  ASSERT_TRUE(icon) << server->log;
  EXPECT_NE(icon->find("authorization=Bearer " + std::string(kTrustToken)), std::string::npos) << *icon;
  EXPECT_NE(icon->find("tls=yes"), std::string::npos) << *icon;
  const std::string pinned = connection_of(*icon);
  ASSERT_FALSE(pinned.empty()) << *icon;

  // Loaded again, the icon is asked of the server afresh over the same
  // pinned connection, which the session's own calls never share.
  ASSERT_TRUE(page.press("Load icon again"));
  const auto again = server->next("request: GET /favicon.ico", 30s);
  ASSERT_TRUE(again) << server->log << slurp_file(p.out);
  EXPECT_EQ(connection_of(*again), pinned) << server->log;
  EXPECT_TRUE(panel.shows(kIconLoaded, 30s));
  for (std::size_t at = 0, end = 0; (at = server->log.find("request: ", end)) != std::string::npos;) {
    end = server->log.find('\n', at);
    const std::string line = server->log.substr(at, end - at);
    if (connection_of(line) == pinned) {
      EXPECT_NE(line.find("GET /favicon.ico"), std::string::npos) << line;
    }
  }

  // The server comes back on the same address with another certificate:
  // the pinned connection refuses it, so it gets no request, and the page's
  // next load fails.
  server->child->write_line("quit");
  ASSERT_TRUE(server->next("stopped", 10s)) << server->log;
  const std::string first_pin = server->pin;
  const int port = server->port;
  server->child.reset();
  auto restarted = start_server((*ns)->name(), port);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(restarted->pin, first_pin);
  ASSERT_TRUE(page.press("Load icon again"));
  EXPECT_TRUE(panel.shows(kIconFailed, 45s)) << slurp_file(p.out);
  restarted->child->write_line("handshakes");
  ASSERT_TRUE(restarted->next("handshakes end", 10s)) << restarted->log;
  EXPECT_EQ(restarted->log.find("request: "), std::string::npos) << restarted->log;
  EXPECT_NE(restarted->log.find("handshake: connection=1 failed"), std::string::npos) << restarted->log;
  EXPECT_EQ(restarted->log.find(" ok\n"), std::string::npos) << restarted->log;

  // "Find" lists the server that answered its one broadcast probe.
  ASSERT_TRUE(page.press("Find"));
  ASSERT_TRUE(panel.lists("Den Jellyfin", 30s)) << slurp_file(p.out);
  const std::vector<std::string> den = {"Den Jellyfin", "https://127.0.0.2:8920", "den-1"};
  bool listed = false;
  for (const auto& row : page.table_rows()) listed = listed || row == den;
  EXPECT_TRUE(listed);
  EXPECT_FALSE(page.shows("No Jellyfin server answered"));
  (*responder)->write_line("probes");
  const auto probes = (*responder)->read_until("probes", 10s);
  ASSERT_TRUE(probes);
  EXPECT_EQ(*probes, "probes 1 22");

  window.request_close();
  const auto status = wait_for_end(p, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(p.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(p.out);
}

}  // namespace
}  // namespace vorn::boot_test
