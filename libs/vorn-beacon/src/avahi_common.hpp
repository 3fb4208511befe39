#pragma once
// Pieces both Avahi back ends share.

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorn/beacon/discovery.hpp"

namespace vorn::beacon::discovery {

/// "_vornmedia._tcp.local." as Avahi takes it: type "_vornmedia._tcp",
/// domain "local".
struct AvahiServiceType {
  std::string type;
  std::string domain;
};
[[nodiscard]] AvahiServiceType split_service_type(std::string_view service_type);

/// The TXT entries of `list`, in list order.
[[nodiscard]] std::vector<TxtProperty> txt_from_list(const AvahiStringList* list);

/// The address's textual form.
[[nodiscard]] std::string address_text(const AvahiAddress& address);

/// Sends Avahi's own log lines to the target "avahi" (once per process).
void install_avahi_log_hook();

/// Thread name of both back ends.
inline constexpr const char* kMdnsThreadName = "vorn-mdns";

}  // namespace vorn::beacon::discovery
