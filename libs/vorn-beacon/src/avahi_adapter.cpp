// Per-interface Avahi answers gathered into whole-service browse events.

#include "vorn/beacon/avahi_adapter.hpp"

#include <algorithm>
#include <type_traits>

#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {

// Keeps a table of services by full name, each with its (interface, protocol) instances, and turns
// answers about single instances into events about whole services. on_answer passes an answer to
// one handler, which rebuilds the full name as the table key, updates the entry and calls send
// when the browse task has something to learn. Each entry also remembers the addresses, port and
// TXT of the latest answer, and the next answer is compared with them. Nothing here locks, so
// calls must not overlap. After on_daemon_gone no event leaves the adapter.
const log::Logger kAdapterLog("vorn_beacon::discovery::client");

}  // namespace

// A dot inside the label must not look like a label separator in the full name. The label
// `Den.TV\1` becomes `Den\.TV\\1`. The reserve is only a lower bound, as each escape adds one
// character.
std::string escape_instance_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string service_full_name(std::string_view label, std::string_view type, std::string_view domain) {
  std::string name = escape_instance_label(label);
  name += '.';
  name += type;
  name += '.';
  name += domain;
  // An empty domain leaves the dot added after the type as the last character, so no second one is
  // added. The name is never empty here, so back() is valid.
  if (name.back() != '.') name += '.';
  return name;
}

// Splits at the first '=' only: "a=b=c" gives key "a" and value "b=c". "a=" gives an empty value,
// while "a" gives no value at all, and the two compare as different.
TxtProperty parse_txt_entry(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return TxtProperty{std::string(entry), std::nullopt};
  return TxtProperty{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

BrowseAdapter::BrowseAdapter(std::string service_type, rt::MpscSender<BrowseEvent> events)
    : service_type_(std::move(service_type)), events_(std::move(events)) {}

void BrowseAdapter::send(BrowseEvent event) {
  // The sender is gone after on_daemon_gone; later answers still update the table but send
  // nothing.
  if (!events_) return;
  // Unbounded channel: the daemon's thread never waits for the browse task.
  if (!events_->try_send(std::move(event))) kAdapterLog.debug("browse task gone; mDNS event dropped");
}

void BrowseAdapter::on_search_started() { send(SearchStarted{service_type_}); }

void BrowseAdapter::on_daemon_gone() {
  if (!events_) return;
  // A browser failure may have sent SearchStopped already; stopped_ keeps it to one per adapter.
  // The event must go out before the reset below, which gives up the sender.
  if (!stopped_) send(SearchStopped{service_type_});
  stopped_ = true;
  events_.reset();
}

void BrowseAdapter::on_answer(const AvahiAnswer& answer) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AvahiBrowserNew>) {
          on_new(a.instance);
        } else if constexpr (std::is_same_v<A, AvahiBrowserRemove>) {
          on_remove(a.instance);
        } else if constexpr (std::is_same_v<A, AvahiResolved>) {
          on_resolved(a);
        } else if constexpr (std::is_same_v<A, AvahiResolveFailed>) {
          on_failed(a.instance);
        } else {
          // The last alternative, AvahiBrowserFailure. The sender is kept here; only
          // on_daemon_gone releases it.
          kAdapterLog.warn("mDNS browse failed: {}", a.error);
          if (!stopped_) send(SearchStopped{service_type_});
          stopped_ = true;
        }
      },
      answer);
}

void BrowseAdapter::on_new(const AvahiInstance& instance) {
  const std::string fullname = service_full_name(instance.name, instance.type, instance.domain);
  auto [it, added] = services_.try_emplace(fullname);
  // A repeated "new" keeps the address the instance already has. A second interface or protocol of
  // a known name adds an instance without another ServiceFound.
  it->second.instances.try_emplace(InstanceKey{instance.interface, instance.protocol});
  if (added) send(ServiceFound{service_type_, fullname});
}

void BrowseAdapter::on_remove(const AvahiInstance& instance) {
  const std::string fullname = service_full_name(instance.name, instance.type, instance.domain);
  auto it = services_.find(fullname);
  if (it == services_.end()) return;
  it->second.instances.erase(InstanceKey{instance.interface, instance.protocol});
  // Other instances still carry the service, so nothing is sent. The lost address stays in
  // `reported` until the next on_resolved filters it out.
  if (!it->second.instances.empty()) return;
  const bool was_resolved = it->second.resolved;
  services_.erase(it);
  // A name that never resolved was never reported; its removal would match nothing.
  if (was_resolved) send(ServiceRemoved{service_type_, fullname});
}

void BrowseAdapter::on_resolved(const AvahiResolved& resolved) {
  const std::string fullname = service_full_name(resolved.instance.name, resolved.instance.type,
                                                 resolved.instance.domain);
  Service& service = services_[fullname];
  // Both lookups create what is missing, so an answer without an earlier "new" is accepted, though
  // no ServiceFound is sent for it. A new address replaces the instance's old one.
  service.instances[InstanceKey{resolved.instance.interface, resolved.instance.protocol}].address =
      resolved.address;

  // The set as it stands now: what was reported and is still held, then the
  // instances' addresses in first-seen order.
  std::vector<std::string> current;
  for (const auto& [key, inst] : service.instances) {
    // Two instances may hold the same address; it is listed once.
    if (inst.address && std::find(current.begin(), current.end(), *inst.address) == current.end())
      current.push_back(*inst.address);
  }
  // Keeping the reported order puts a new address at the end. With reported {A, B}, A gone and C
  // new, the result is {B, C}.
  std::vector<std::string> ordered;
  for (const std::string& a : service.reported)
    if (std::find(current.begin(), current.end(), a) != current.end()) ordered.push_back(a);
  bool grew = false;
  for (const std::string& a : current) {
    if (std::find(ordered.begin(), ordered.end(), a) == ordered.end()) {
      ordered.push_back(a);
      grew = true;
    }
  }
  // TXT is compared in order, so the same properties rearranged count as a change.
  const bool changed = !service.resolved || resolved.port != service.port || resolved.txt != service.txt;
  // Stored even when nothing is sent, so a set that only shrank is remembered silently; if the
  // lost address comes back, the set has grown again and is sent. The copy must be made before
  // `ordered` is moved into the event.
  service.reported = ordered;
  service.port = resolved.port;
  service.txt = resolved.txt;
  service.resolved = true;
  if (!grew && !changed) return;
  send(ServiceResolved{ResolvedService{fullname, service.port, std::move(ordered), service.txt}});
}

void BrowseAdapter::on_failed(const AvahiInstance& instance) {
  const std::string fullname = service_full_name(instance.name, instance.type, instance.domain);
  auto it = services_.find(fullname);
  if (it == services_.end()) return;
  auto inst = it->second.instances.find(InstanceKey{instance.interface, instance.protocol});
  // Only the address is cleared. The instance stays until its "remove", so the service is not
  // reported as gone, and a later answer can fill the address again.
  if (inst != it->second.instances.end()) inst->second.address.reset();
  kAdapterLog.debug("mDNS resolve of {} on interface {} gave up", fullname, instance.interface);
}

}  // namespace vorn::beacon::discovery
