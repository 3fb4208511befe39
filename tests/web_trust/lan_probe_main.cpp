// Runs one LAN discovery to the real broadcast destination and prints its
// outcome, for the tests that run it inside a network namespace of their
// own. With --responder it first starts a responder on 0.0.0.0:7359 and
// afterwards prints the sizes of the datagrams it received.
//
// Output: "servers <json array>" or "error <text>", then, with
// --responder, "probes <n> <size>...".

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "udp_responder.hpp"
#include "vorn/jellyfin/discover.hpp"
#include "vorn/runtime/runtime.hpp"

int main(int argc, char** argv) {
  namespace jd = vorn::jellyfin::discover;
  const bool with_responder = argc > 1 && std::strcmp(argv[1], "--responder") == 0;
  std::unique_ptr<vorn::web_trust_tests::UdpResponder> responder;
  if (with_responder) {
    responder = std::make_unique<vorn::web_trust_tests::UdpResponder>(
        "0.0.0.0", jd::kDiscoveryPort,
        std::vector<vorn::web_trust_tests::UdpAnswer>{{R"({"Address":"http://127.0.0.2:8096","Id":"ns-1","Name":"Basement"})"}});
  }
  auto rt = vorn::rt::Runtime::create({});
  auto found = rt->block_on(jd::discover_lan({}, std::chrono::milliseconds(800)));
  if (found) {
    std::printf("servers %s\n", jd::serialize_jellyfin_lan_servers(*found).dump().c_str());
  } else {
    std::printf("error %s\n", found.error().message().c_str());
  }
  if (responder) {
    const auto probes = responder->probes();
    std::string line = "probes " + std::to_string(probes.size());
    for (const auto& p : probes) line += " " + std::to_string(p.size());
    std::printf("%s\n", line.c_str());
  }
  rt->shutdown();
  return 0;
}
