// fake-media-server: the tests' fake media server as a program, for trying
// the client by hand and for tests that need the server in another process
// (or another network namespace).
//
//   fake-media-server [--address 127.0.0.1] [--port 0] [--tls] [--code 482913]
//                     [--token T] [--id ID] [--name NAME] [--api-protocol N]
//                     [--library ID=NAME ...] [--media LIBRARY_ID:ID:TITLE ...]
//                     [--non-loopback]
//
// It prints where it listens, the certificate pin (with --tls) and the
// pairing code, then one line per request it gets (with the number of the
// connection it came on and whether that is TLS). It serves a small PNG as
// its icon at "/favicon.ico". Lines on standard input act on the event
// stream: "send TEXT" sends TEXT as a message, "close" closes the streams,
// "drop" cuts them; "handshakes" prints one line per TLS handshake so far
// and then "handshakes end"; "quit" ends the program (so do SIGINT and
// SIGTERM).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_media_server.hpp"
#include "test_certificate.hpp"

namespace fms = vorn::fake_media_server;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake-media-server: " << why
            << "\nusage: fake-media-server [--address A] [--port P] [--tls] [--code C] [--token T] [--id ID]"
               " [--name N] [--api-protocol N] [--library ID=NAME]... [--media LIB:ID:TITLE]... [--non-loopback]\n";
  std::exit(2);
}

std::vector<fms::MediaItem> default_media() {
  std::vector<fms::MediaItem> media;
  for (const auto& [lib, id, title] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"movies", "m1", "The First Film"}, {"movies", "m2", "A Second Film"}, {"music", "a1", "An Album Track"}}) {
    fms::MediaItem m;
    m.library_id = lib;
    m.id = id;
    m.title = title;
    m.file_name = std::string(id) + ".mkv";
    m.media_type = std::string(lib) == "music" ? "audio" : "movie";
    media.push_back(m);
  }
  return media;
}

// A 2x2 grey PNG: the server's icon.
constexpr unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x57, 0xdd, 0x52, 0xf8, 0x00, 0x00, 0x00,
    0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x68, 0x60, 0x68, 0x68, 0x00, 0x00, 0x06, 0x06, 0x02,
    0x01, 0x2c, 0xc1, 0x50, 0xd7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void print_handshakes(const fms::FakeMediaServer& server) {
  for (const auto& h : server.handshakes()) {
    std::printf("handshake: connection=%llu %s%s%s\n", static_cast<unsigned long long>(h.connection),
                h.ok ? "ok" : "failed", h.ok ? "" : ": ", h.error.c_str());
  }
  std::printf("handshakes end\n");
}

}  // namespace

int main(int argc, char** argv) {
  fms::Options options;
  std::string code = "482913", token = "fake-session-token";
  fms::Info info;
  std::vector<fms::Library> libraries;
  std::vector<fms::MediaItem> media;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--address") options.address = value();
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (arg == "--tls") tls = true;
    else if (arg == "--code") code = value();
    else if (arg == "--token") token = value();
    else if (arg == "--id") info.id = value();
    else if (arg == "--name") info.name = value();
    else if (arg == "--api-protocol") info.server_api_protocol = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--non-loopback") options.allow_non_loopback = true;
    else if (arg == "--library") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos) usage("--library takes ID=NAME");
      libraries.push_back({v.substr(0, eq), v.substr(eq + 1), "/srv/media/" + v.substr(0, eq), 0, std::nullopt});
    } else if (arg == "--media") {
      const std::string v = value();
      const auto a = v.find(':'), b = v.find(':', a == std::string::npos ? a : a + 1);
      if (a == std::string::npos || b == std::string::npos) usage("--media takes LIBRARY_ID:ID:TITLE");
      fms::MediaItem m;
      m.library_id = v.substr(0, a);
      m.id = v.substr(a + 1, b - a - 1);
      m.title = v.substr(b + 1);
      media.push_back(m);
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (libraries.empty()) {
    libraries = {{"movies", "Movies", "/srv/media/movies", 2, 1700000000}, {"music", "Music", "/srv/media/music", 1, {}}};
    if (media.empty()) media = default_media();
  }
  for (auto& l : libraries) {
    l.item_count = 0;
    for (const auto& m : media) l.item_count += m.library_id == l.id ? 1 : 0;
  }
  if (tls) {
    vorn::test_support::CertificateRequest request;
    request.ip_addresses = {options.address};
    if (options.address.find(':') == std::string::npos && options.address != "127.0.0.1") {
      request.ip_addresses.push_back("127.0.0.1");
    }
    const auto cert = vorn::test_support::make_test_certificate(request);
    options.tls = std::make_pair(cert.chain_pem(), cert.key_pem);
  }

  // SIGINT and SIGTERM are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<fms::FakeMediaServer> server;
  try {
    server = std::make_unique<fms::FakeMediaServer>(options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  info.tls = tls;
  info.host = server->address();
  info.port = server->port();
  server->set_info(info);
  server->set_pairing(code, token);
  server->set_libraries(libraries);
  server->set_media(media);
  server->set_fault("/favicon.ico",
                    fms::Fault::respond(200, std::string(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng),
                                        {{"Content-Type", "image/png"}}));
  server->on_request([](const fms::Request& r) {
    std::printf("request: %s %s%s%s authorization=%s connection=%llu tls=%s\n", r.method.c_str(), r.path.c_str(),
                r.query.empty() ? "" : "?", r.query.c_str(), r.authorization ? r.authorization->c_str() : "(none)",
                static_cast<unsigned long long>(r.connection), r.tls ? "yes" : "no");
    if (r.path == "/api/pair/complete") std::printf("pairing body: %s\n", r.body.c_str());
    std::fflush(stdout);
  });
  std::printf("Fake media server listening at %s\n", server->base_url().c_str());
  if (tls) std::printf("pin: %s\n", server->pin().c_str());
  std::printf("pairing code: %s\n", code.c_str());
  std::fflush(stdout);

  // Commands from standard input; its end changes nothing.
  std::thread([&server] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.rfind("send ", 0) == 0) std::printf("sent to %zu stream(s)\n", server->send_event(line.substr(5)));
      else if (line == "close") std::printf("closed %zu stream(s)\n", server->close_event_streams());
      else if (line == "drop") std::printf("dropped %zu stream(s)\n", server->drop_event_streams());
      else if (line == "handshakes") print_handshakes(*server);
      else if (line == "quit") kill(getpid(), SIGTERM);
      else std::printf("commands: send TEXT | close | drop | handshakes | quit\n");
      std::fflush(stdout);
    }
  }).detach();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  // The input thread may still wait in getline: end without unwinding it.
  std::_Exit(0);
}
