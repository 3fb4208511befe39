#include "events/emit_json_event.hpp"

#include <string>

namespace vorn::events {

void emit_json_event(plugin_api::EventEmitter& emitter, std::string_view event, const plugin_api::JsonValue& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not writable (a text that is not UTF-8): dropped
  }
  emitter.emit(event, text);
}

}  // namespace vorn::events
