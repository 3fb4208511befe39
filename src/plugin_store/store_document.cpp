/*
 * Turns the store document into JSON text and back, starts fresh boot journals and names phases
 * for messages. Reading and writing follow the field lists the record types declare, while the
 * extension health has its own codec here because its message belongs to one state only.
 * write_store_document renders the whole document at each call, unlike StoreDocumentWriter, which
 * reuses the text of unchanged entries.
 */
#include "plugin_store/store_document.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

namespace vorn::plugins {

std::string_view variant_name(HostPhase p) {
  switch (p) {
    case HostPhase::host_setup: return "HostSetup";
    case HostPhase::loading_plugins: return "LoadingPlugins";
    case HostPhase::post_init: return "PostInit";
    case HostPhase::webview_ready: return "WebviewReady";
    case HostPhase::complete: return "Complete";
  }
  // Reached only by a value outside the enumeration; without a default case, compilers can warn
  // when a new phase has no name here.
  return "";
}

std::string_view variant_name(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::started: return "Started";
    case UpdatePhase::quiesced: return "Quiesced";
    case UpdatePhase::promoted: return "Promoted";
    case UpdatePhase::activated: return "Activated";
    case UpdatePhase::surfaced: return "Surfaced";
    case UpdatePhase::committed: return "Committed";
  }
  return "";
}

std::string new_boot_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // At 1700000000000 ms in process 4242 this gives "1700000000000-4242"; two calls by one process
  // within the same millisecond give equal ids.
  return fmt::format("{}-{}", ms, static_cast<long>(::getpid()));
}

std::string install_date_text(UtcTime t) { return json::format_rfc3339(t, json::UtcSuffix::plus_zero); }

void BootJournal::begin() {
  boot_id = new_boot_id();
  status = BootStatus::in_progress;
  host_phase = HostPhase::host_setup;
  // Steps of the boot before must not stand under the new id.
  entries.clear();
}

PluginStoreData PluginStoreData::empty() {
  PluginStoreData d;
  // A default journal has an empty boot id, so begin() is needed to supply one.
  d.boot_journal.begin();
  return d;
}

Result<PluginStoreData, json::Error> read_store_document(std::string_view text) {
  return json::from_text<PluginStoreData>(text);
}

Result<std::string, json::Error> write_store_document(const PluginStoreData& data) {
  return json::to_text(data, json::Layout::pretty);
}

}  // namespace vorn::plugins

namespace vorn::json {

namespace {
// The payload of a failed extension; "state" is an unknown key to it.
struct FailedPayload {
  std::string message;
  static constexpr auto json_record() {
    return record<FailedPayload>("ExtensionHealth", field("message", &FailedPayload::message)).objects_only();
  }
};
}  // namespace

Result<void, Error> Codec<plugins::ExtensionHealth>::read(const Value& v, plugins::ExtensionHealth& out) {
  using State = plugins::ExtensionHealth::State;
  VORN_TRY(const Value* tag, read_tag(v, "state", "internally tagged enum ExtensionHealth"));
  State state{};
  VORN_TRY_VOID(Codec<State>::read(*tag, state));
  out.state = state;
  // The output may be a reused object; clearing keeps an old message from surviving into a state
  // that has none.
  out.message.clear();
  if (state == State::failed) {
    FailedPayload p;
    // Reads the same object again, this time for its message. out.state is already set, so after
    // an error here the output is half filled.
    VORN_TRY_VOID(Codec<FailedPayload>::read(v, p));
    out.message = std::move(p.message);
  }
  return {};
}

Json Codec<plugins::ExtensionHealth>::write(const plugins::ExtensionHealth& e) {
  Json o = Json::object();
  o["state"] = std::string(enum_text(e.state));
  if (e.state == plugins::ExtensionHealth::State::failed) o["message"] = e.message;
  return o;
}

}  // namespace vorn::json
