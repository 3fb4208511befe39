#pragma once
// Shared pieces of the client tests: the application with the real command
// table and a client started without discovery, the fake server's
// certificate for a loopback address, waiting for a condition, and the log.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/harness.hpp"
#include "app/config.hpp"
#include "events/log_capture.hpp"
#include "fake_media_server.hpp"
#include "test_certificate.hpp"
#include "vorn/client/client.hpp"
#include "media_client/client_state.hpp"
#include "media_client/vorn_client_commands.hpp"

namespace vorn::client_tests {

using namespace std::chrono_literals;
using Json = nlohmann::json;

/// Polls `cond` until it holds or `bound` passes; true if it held.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

/// A certificate for the fake server at `address`.
inline test_support::TestCertificate certificate_for(const std::string& address) {
  test_support::CertificateRequest request;
  request.ip_addresses = {address};
  return test_support::make_test_certificate(request);
}

/// An HTTPS fake server at `address` with a certificate made for it.
inline std::unique_ptr<fake_media_server::FakeMediaServer> https_server(const std::string& address) {
  auto cert = certificate_for(address);
  fake_media_server::Options o;
  o.address = address;
  o.tls = std::make_pair(cert.chain_pem(), cert.key_pem);
  return std::make_unique<fake_media_server::FakeMediaServer>(o);
}

inline std::unique_ptr<fake_media_server::FakeMediaServer> plain_server(const std::string& address) {
  fake_media_server::Options o;
  o.address = address;
  return std::make_unique<fake_media_server::FakeMediaServer>(o);
}

/// True when some logged request carried an Authorization header.
inline bool any_authorization(const fake_media_server::FakeMediaServer& server) {
  for (const auto& r : server.requests())
    if (r.authorization) return true;
  return false;
}

/// The headless application with its real command table and the client
/// registered, discovery off.
class ClientApp {
 public:
  ClientApp() : harness_(dir_.path()) {
    auto config = std::make_shared<config::AppConfig>();
    config->lan_discovery = false;
    harness_.app().manage(config);
    auto started = vorn_client_commands::init_vorn_client(harness_.app());
    if (!started) throw std::runtime_error(started.error());
  }
  ~ClientApp() {
    // The listener and forwarder end before the application goes.
    if (auto s = state()) {
      (void)call("disconnect_server");
    }
  }

  shell::Reply call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }
  std::future<shell::Reply> start_call(const std::string& command, Json args) {
    return harness_.app().invoke(shell::HeadlessApp::main_origin(), command, std::move(args));
  }
  shell::HeadlessApp& app() { return harness_.app(); }
  std::shared_ptr<vorn_client_commands::VornClientState> state() {
    return harness_.app().try_state<vorn_client_commands::VornClientState>();
  }
  /// The "vorn:session_event" payloads emitted so far.
  std::vector<nlohmann::ordered_json> session_events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : harness_.app().emitted())
      if (e.event == "vorn:session_event") out.push_back(e.payload);
    return out;
  }

 private:
  testing::TempDir dir_{"vorn-client-test"};
  testing::Harness harness_;
};

}  // namespace vorn::client_tests
