// Pieces both Avahi back ends share.

#include "avahi_common.hpp"

#include <avahi-common/malloc.h>
#include <avahi-core/log.h>

#include <mutex>

#include "vorn/beacon/avahi_adapter.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

// Converts between Avahi's C data and this library's types, and routes Avahi's log lines to the
// logger. Apart from the log hook's once-flag the functions keep no state, so they need no order
// of calls.
const log::Logger kAvahiLog("avahi");

void forward_avahi_log(AvahiLogLevel level, const char* text) {
  switch (level) {
    case AVAHI_LOG_ERROR:
      // The text goes in as an argument, not as the format, so braces in it are printed as they
      // are.
      kAvahiLog.error("{}", text);
      break;
    case AVAHI_LOG_WARN:
      kAvahiLog.warn("{}", text);
      break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
      kAvahiLog.info("{}", text);
      break;
    default:
      kAvahiLog.debug("{}", text);
      break;
  }
}

}  // namespace

AvahiServiceType split_service_type(std::string_view service_type) {
  if (!service_type.empty() && service_type.back() == '.') service_type.remove_suffix(1);
  // The type is its two labels ("_name._tcp"); what follows is the domain.
  std::size_t first = service_type.find('.');
  // With no first dot, the npos is passed on rather than searched from. "_vornmedia._tcp.local"
  // splits at the second dot; "_vornmedia._tcp" has none and gets the domain "local".
  std::size_t second = first == std::string_view::npos ? first : service_type.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(service_type), "local"};
  return {std::string(service_type.substr(0, second)), std::string(service_type.substr(second + 1))};
}

std::vector<TxtProperty> txt_from_list(const AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (const AvahiStringList* l = list; l; l = l->next)
    out.push_back(parse_txt_entry(std::string_view(reinterpret_cast<const char*>(l->text), l->size)));
  return out;
}

std::string address_text(const AvahiAddress& address) {
  char buf[AVAHI_ADDRESS_STR_MAX] = {};
  // A failed conversion gives an empty string, which build_discovered_server later passes over as
  // no IPv4 address.
  if (!avahi_address_snprint(buf, sizeof buf, &address)) return {};
  return buf;
}

void install_avahi_log_hook() {
  // Avahi's log function is one global pointer, and both back ends may start from different
  // threads; the flag lets one caller set it while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(forward_avahi_log); });
}

}  // namespace vorn::beacon::discovery
