// Asking the system mDNS daemon must never hold up the caller (the GTK
// thread at setup): no bus, or a bus that never answers, is an error soon.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/runtime/limits.hpp"

namespace vorn::beacon::discovery {
namespace {

using namespace std::chrono_literals;

// libdbus reads the bus address once per process, so both cases share one
// address: a socket that first is missing, then accepts and never answers.
TEST(SystemDaemonCheck, NoBusOrASilentBusIsAnErrorAndNeverAWait) {
  const std::string path = "/tmp/vorn-beacon-bus-" + std::to_string(getpid());
  ::unlink(path.c_str());
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1), 0);

  auto missing = start_system_mdns_daemon();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("system mDNS daemon: ")) << missing.error();

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // connections queue; nobody ever answers
  {
    rt::ScopedLimitOverride quick(kSystemDaemonAnswer, 100ms);
    auto silent = start_system_mdns_daemon();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "the mDNS daemon did not answer in time");
  }
  // Closing the socket lets the abandoned attempt fail and its thread end.
  close(listener);
  ::unlink(path.c_str());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vorn::beacon::discovery
