// The `vorn` program itself under a display: a sign-in started from the page
// opens a loopback callback server; a browser that comes back to it (the
// page, then the page's script calling "/cb" with the full address) ends it,
// and the address reaches the page as "oauth://url".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

// The TCP ports the program listens on at 127.0.0.1, as lsof sees them.
std::vector<int> loopback_listeners(pid_t pid) {
  std::vector<int> ports;
  const std::string command = "lsof -Pan -p " + std::to_string(pid) + " -iTCP@127.0.0.1 -sTCP:LISTEN -Fn 2>/dev/null";
  FILE* lsof = ::popen(command.c_str(), "r");
  if (lsof == nullptr) return ports;
  char line[256];
  while (std::fgets(line, sizeof line, lsof) != nullptr) {
    const std::string text(line);
    const auto colon = text.rfind(':');
    if (text.rfind("n127.0.0.1:", 0) == 0 && colon != std::string::npos) ports.push_back(std::stoi(text.substr(colon + 1)));
  }
  ::pclose(lsof);
  return ports;
}

// One request as a browser sends it; the answer, empty when the server
// closed without one.
std::string browser_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(OauthProgram, SignInFromThePageReachesItAsTheCallbackAddress) {
  TempDir home;
  const Program p = start_vorn(home.path(), {}, "oauth");
  ASSERT_TRUE(wait_for_text(p, p.out, kReadyLine)) << slurp_file(p.out);
  PageDriver page(p.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(p.out);
  ASSERT_TRUE(page.press("Start a sign-in"));

  // The server's port: the loopback listener the page names.
  std::optional<int> port;
  for (auto until = std::chrono::steady_clock::now() + 30s; !port && std::chrono::steady_clock::now() < until;) {
    for (int candidate : loopback_listeners(p.pid)) {
      if (page.shows("Waiting for the browser at http://127.0.0.1:" + std::to_string(candidate) + "/")) port = candidate;
    }
    if (!port) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(port.has_value()) << slurp_file(p.out);
  const std::string host = "127.0.0.1:" + std::to_string(*port);

  // The browser's first visit gets the page whose script calls back.
  const std::string first = browser_request(*port, "GET /?code=abc HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("fetch(\"http://127.0.0.1:" + std::to_string(*port) + "/cb\""), std::string::npos) << first;
  // What the script sends: the full address of the first visit.
  const std::string address = "http://" + host + "/?code=abc#state=xyz";
  EXPECT_EQ(browser_request(*port, "GET /cb HTTP/1.1\r\nHost: " + host + "\r\nFull-Url: " + address + "\r\n\r\n"), "");

  bool listed = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !listed && std::chrono::steady_clock::now() < until;) {
    for (const auto& entry : page.event_list()) {
      if (entry.find("oauth://url") != std::string::npos && entry.find(address) != std::string::npos) listed = true;
    }
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(listed) << slurp_file(p.out);
  EXPECT_TRUE(page.shows("Signed in: the browser came back to " + address));
  // The server ended with its answer: nothing listens on its port any more.
  for (int candidate : loopback_listeners(p.pid)) EXPECT_NE(candidate, *port);

  ProgramWindow window(p.pid);
  ASSERT_TRUE(window.found());
  window.request_close();
  const auto status = wait_for_end(p, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(p.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(p.out);
}

}  // namespace
}  // namespace vorn::boot_test
