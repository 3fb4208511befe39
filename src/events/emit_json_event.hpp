#pragma once
// Publishing one JSON value through an EventEmitter: the value is written as
// compact JSON text and handed to the emitter with the event name. A value
// that cannot be written is dropped: no event, no log line. The download
// registry, the download queue and its worker send every event this way.

#include <string_view>

#include "vorn/plugin_api/plugin_api.hpp"

namespace vorn::events {

void emit_json_event(plugin_api::EventEmitter& emitter, std::string_view event, const plugin_api::JsonValue& value);

}  // namespace vorn::events
