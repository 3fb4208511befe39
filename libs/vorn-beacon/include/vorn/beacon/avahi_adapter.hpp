#pragma once
// From Avahi's per-interface answers to whole-service browse events.
//
// Avahi reports every (interface, protocol) instance of a service on its own:
// a browser "new" and "remove" per instance, a resolver answer per instance
// with one address. BrowseAdapter gathers them per full name and sends:
//   - ServiceFound for a full name seen first;
//   - ServiceResolved with the name's whole address set each time the set
//     grows, or the port or TXT changes;
//   - ServiceRemoved once, when the name's last instance goes;
//   - SearchStarted when the browse begins, SearchStopped when it fails or
//     the daemon goes away (the channel then closes).
// Both back ends (the system daemon over D-Bus and the embedded core) feed
// it; tests feed it scripted answers.
//
// Thread-safety: one thread at a time (the daemon's thread); the channel
// carries the events to the browse task.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vorn/beacon/discovery.hpp"

namespace vorn::beacon::discovery {

/// One (interface, protocol) instance of a service as Avahi names it:
/// instance label unescaped, type "_vornmedia._tcp", domain "local".
struct AvahiInstance {
  int interface = 0;
  int protocol = 0;
  std::string name;
  std::string type;
  std::string domain;
};

struct AvahiBrowserNew {
  AvahiInstance instance;
};
struct AvahiBrowserRemove {
  AvahiInstance instance;
};
/// A resolver's answer for one instance (sent again whenever it changes).
struct AvahiResolved {
  AvahiInstance instance;
  std::string address;  // textual form
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;  // in the order of the record
};
/// The resolver gave up (time-out) or the instance vanished.
struct AvahiResolveFailed {
  AvahiInstance instance;
};
struct AvahiBrowserFailure {
  std::string error;
};
using AvahiAnswer = std::variant<AvahiBrowserNew, AvahiBrowserRemove, AvahiResolved, AvahiResolveFailed,
                                 AvahiBrowserFailure>;

/// The label with '.' and '\' escaped as in DNS presentation form.
[[nodiscard]] std::string escape_instance_label(std::string_view label);
/// "label._type._tcp.domain." with the label escaped and one final dot.
[[nodiscard]] std::string service_full_name(std::string_view label, std::string_view type, std::string_view domain);

/// Parses "key=value" / "key" TXT entries (Avahi's string list items).
[[nodiscard]] TxtProperty parse_txt_entry(std::string_view entry);

class BrowseAdapter {
 public:
  BrowseAdapter(std::string service_type, rt::MpscSender<BrowseEvent> events);

  /// The browse has begun.
  void on_search_started();
  void on_answer(const AvahiAnswer& answer);
  /// The daemon is gone: SearchStopped, then the channel is released.
  void on_daemon_gone();

 private:
  using InstanceKey = std::tuple<int, int>;
  struct Instance {
    std::optional<std::string> address;
  };
  struct Service {
    std::map<InstanceKey, Instance> instances;
    std::vector<std::string> reported;  // the address set last sent, first seen first
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
    bool resolved = false;
  };
  void send(BrowseEvent event);
  void on_new(const AvahiInstance& instance);
  void on_remove(const AvahiInstance& instance);
  void on_resolved(const AvahiResolved& resolved);
  void on_failed(const AvahiInstance& instance);

  std::string service_type_;
  std::optional<rt::MpscSender<BrowseEvent>> events_;
  std::map<std::string, Service> services_;  // by full name
  bool stopped_ = false;
};

}  // namespace vorn::beacon::discovery
