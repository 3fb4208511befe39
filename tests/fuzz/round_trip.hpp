#pragma once
// The fuzzing property: input is refused with an error, or it reads into a
// record that writes back to text which reads into the same record.

#include <cstdlib>
#include <string_view>

#include <vorn/json/json.hpp>

namespace fuzz {

template <class T>
void round_trip(std::string_view text, vorn::json::Layout layout) {
  auto r = vorn::json::from_text<T>(text);
  if (!r) {
    (void)r.error().text();
    return;
  }
  auto written = vorn::json::to_text(*r, layout);
  if (!written) std::abort();  // everything read was valid UTF-8, so it must write
  auto back = vorn::json::from_text<T>(*written);
  if (!back || !(*back == *r)) std::abort();
}

// One per translation unit, so the heavy instantiations build in parallel.
void store_records(std::string_view text);
void package_records(std::string_view text);
void metadata_records(std::string_view text);
void server_event_records(std::string_view text);
void playback_queue_records(std::string_view text);
void outside_json(std::string_view text);
void outside_text(std::string_view text);

}  // namespace fuzz
