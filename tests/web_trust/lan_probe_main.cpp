// Runs one LAN discovery to the real broadcast destination and prints its
// outcome, for the tests that run it inside a network namespace of their
// own. With --responder it first starts a responder on 0.0.0.0:7359 and
// afterwards prints the sizes of the datagrams it received.
//
// Output: "servers <json array>" or "error <text>", then, with
// --responder, "probes <n> <size>...".
//
// With --answer TEXT it is only a responder on 0.0.0.0:7359 that answers
// every datagram with TEXT, for a test that runs the program beside it: it
// prints "ready" once bound, then "probes <n> <size>..." for each line on
// its standard input, and ends with that input.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "udp_responder.hpp"
#include "vorn/jellyfin/discover.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

void print_probes(const vorn::web_trust_tests::UdpResponder& responder) {
  const auto probes = responder.probes();
  std::string line = "probes " + std::to_string(probes.size());
  for (const auto& p : probes) line += " " + std::to_string(p.size());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int answer_only(const std::string& text) {
  const vorn::web_trust_tests::UdpResponder responder("0.0.0.0", vorn::jellyfin::discover::kDiscoveryPort,
                                                      {{text}});
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) print_probes(responder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace jd = vorn::jellyfin::discover;
  if (argc > 2 && std::strcmp(argv[1], "--answer") == 0) return answer_only(argv[2]);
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
  if (responder) print_probes(*responder);
  rt->shutdown();
  return 0;
}
